#!/usr/bin/python3
"""Other X clients, for the desktop suite.

  xpeer.py silent  takes CLIPBOARD and never answers a request for it; prints
      "owned", then takes it again on each line read from stdin.
  xpeer.py close WINDOW  asks a window to close as a window manager's close
      button does (WM_DELETE_WINDOW).
"""

import sys

from Xlib import X, display
from Xlib.protocol import event


def close(window_id: int) -> int:
    d = display.Display()
    window = d.create_resource_object("window", window_id)
    protocols, delete = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW")
    window.send_event(event.ClientMessage(window=window, client_type=protocols,
                                          data=(32, [delete, X.CurrentTime, 0, 0, 0])))
    d.sync()
    return 0


def silent() -> int:
    d = display.Display()
    window = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    clipboard = d.intern_atom("CLIPBOARD")

    def claim() -> bool:
        window.set_selection_owner(clipboard, X.CurrentTime)
        d.sync()
        return d.get_selection_owner(clipboard) == window

    if not claim():
        return 1
    print("owned", flush=True)
    # Requests pile up unread in the socket: nobody ever gets an answer.
    for _ in sys.stdin:
        if not claim():
            return 1
        print("owned", flush=True)
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["silent"]:
        sys.exit(silent())
    if len(sys.argv) == 3 and sys.argv[1] == "close":
        sys.exit(close(int(sys.argv[2], 0)))
    sys.exit(f"usage: {sys.argv[0]} silent | close WINDOW")
