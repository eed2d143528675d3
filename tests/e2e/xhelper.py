#!/usr/bin/python3
"""Holds the X clipboard as a password manager does: the text, and the
"x-kde-passwordManagerHint" target saying it is secret. Prints "owned" once it
owns the clipboard and exits when another program takes it."""

import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event


def main() -> int:
    text = sys.argv[1].encode("utf-8")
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
            e.requestor.change_property(prop, Xatom.ATOM, 32, [targets, *texts, hint])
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
    sys.exit(main())
