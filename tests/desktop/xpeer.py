#!/usr/bin/python3
"""Other X clients, for the desktop suite.

  xpeer.py silent  takes CLIPBOARD and never answers a request for it; prints
      "owned", then takes it again on each line read from stdin.
  xpeer.py close WINDOW  asks a window to close as a window manager's close
      button does (WM_DELETE_WINDOW).
  xpeer.py own TEXT [--hint] [--window]  takes CLIPBOARD with TEXT as
      UTF8_STRING and, with --hint, the password-manager hint
      "x-kde-passwordManagerHint" = "secret" beside it, as an X11 password
      manager does; with --window, from a window of its own once that has the
      focus, as when the user copies in the manager's window. Prints "owned"
      and serves requests until another client takes the clipboard.
"""

import sys

from Xlib import X, Xatom, display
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


def own(text: str, hint: bool, shown: bool) -> int:
    d = display.Display()
    # Painted, so that the compositor has a surface to show and to focus.
    window = d.screen().root.create_window(0, 0, 200, 100, 0, X.CopyFromParent,
                                           background_pixel=d.screen().white_pixel,
                                           event_mask=X.FocusChangeMask)
    if shown:
        window.set_wm_name("xpeer")
        window.map()
        d.sync()
        while d.next_event().type != X.FocusIn:
            pass
    clipboard, targets, utf8, hint_atom = (d.intern_atom(n) for n in (
        "CLIPBOARD", "TARGETS", "UTF8_STRING", "x-kde-passwordManagerHint"))
    offered = [targets, utf8] + ([hint_atom] if hint else [])
    window.set_selection_owner(clipboard, X.CurrentTime)
    d.sync()
    if d.get_selection_owner(clipboard) != window:
        return 1
    print("owned", flush=True)
    while True:
        e = d.next_event()
        if e.type == X.SelectionClear:
            return 0
        if e.type != X.SelectionRequest:
            continue
        prop = e.property or e.target
        if e.target == targets:
            e.requestor.change_property(prop, Xatom.ATOM, 32, offered)
        elif e.target == utf8:
            e.requestor.change_property(prop, utf8, 8, text.encode())
        elif e.target == hint_atom and hint:
            e.requestor.change_property(prop, utf8, 8, b"secret")
        else:
            prop = X.NONE
        e.requestor.send_event(event.SelectionNotify(
            time=e.time, requestor=e.requestor, selection=e.selection, target=e.target,
            property=prop))
        d.flush()


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "own" and set(sys.argv[3:]) <= {"--hint", "--window"}:
        sys.exit(own(sys.argv[2], "--hint" in sys.argv[3:], "--window" in sys.argv[3:]))
    if sys.argv[1:] == ["silent"]:
        sys.exit(silent())
    if len(sys.argv) == 3 and sys.argv[1] == "close":
        sys.exit(close(int(sys.argv[2], 0)))
    sys.exit(f"usage: {sys.argv[0]} silent | close WINDOW | own TEXT [--hint] [--window]")
