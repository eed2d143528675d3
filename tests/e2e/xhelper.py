#!/usr/bin/python3
"""What a desktop does around a program, for the end-to-end suite.

  xhelper.py own-password TEXT  holds the clipboard as a password manager does:
      the text and the "x-kde-passwordManagerHint" target saying it is secret.
      Prints "owned" once it owns it; exits when another program takes it.
  xhelper.py close WINDOW  asks a window to close, as a window manager's
      close button does (WM_DELETE_WINDOW).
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
    d.flush()
    return 0


def own_password(text: bytes) -> int:
    d = display.Display()
    window = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    atom = d.intern_atom
    clipboard, targets = atom("CLIPBOARD"), atom("TARGETS")
    utf8, plain, hint = atom("UTF8_STRING"), atom("text/plain;charset=utf-8"), atom(
        "x-kde-passwordManagerHint")
    texts = (utf8, plain, atom("text/plain"), Xatom.STRING)
    window.set_selection_owner(clipboard, X.CurrentTime)
    d.flush()
    if d.get_selection_owner(clipboard) != window:
        return 1
    print("owned", flush=True)
    while True:
        e = d.next_event()
        if e.type == X.SelectionClear:
            return 0
        if e.type != X.SelectionRequest:
            continue
        prop = e.property if e.property != X.NONE else e.target
        if e.target == targets:
            e.requestor.change_property(prop, Xatom.ATOM, 32,
                                        [targets, *texts, hint])
        elif e.target in texts:
            e.requestor.change_property(prop, e.target, 8, text)
        elif e.target == hint:
            e.requestor.change_property(prop, hint, 8, b"secret")
        else:
            prop = X.NONE
        e.requestor.send_event(event.SelectionNotify(
            time=e.time, requestor=e.requestor, selection=e.selection, target=e.target,
            property=prop))
        d.flush()


if __name__ == "__main__":
    if sys.argv[1:2] == ["close"]:
        sys.exit(close(int(sys.argv[2], 0)))
    sys.exit(own_password(sys.argv[2].encode("utf-8")))
