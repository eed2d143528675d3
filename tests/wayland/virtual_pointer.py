"""A pointer for a headless wlroots session, which has no input device:
clicks at a point of the output through the compositor's virtual-pointer
protocol (zwlr_virtual_pointer_manager_v1). The device lives as long as this
program, so a menu opened by the click stays open until standard input
closes.

    virtual_pointer.py X Y BUTTON WIDTH HEIGHT    (BUTTON: 272 left, 273 right)
"""

from __future__ import annotations

import struct
import sys
import time

from wire import Client, message

PRESSED, RELEASED = 1, 0
MOTION_ABSOLUTE, BUTTON, FRAME = 1, 2, 4


def main() -> None:
    x, y, button, width, height = map(int, sys.argv[1:6])
    client = Client()
    manager = client.bind("zwlr_virtual_pointer_manager_v1")
    pointer = client.new_id()
    now = lambda: int(time.monotonic() * 1000) & 0xFFFFFFFF  # noqa: E731
    # create_virtual_pointer(seat: null, new id), then the move.
    client.send(message(manager, 0, struct.pack("<II", 0, pointer))
                + message(pointer, MOTION_ABSOLUTE, struct.pack("<IIIII", now(), x, y, width, height))
                + message(pointer, FRAME))
    time.sleep(0.3)  # the client under the pointer gets its enter first
    for state in (PRESSED, RELEASED):
        client.send(message(pointer, BUTTON, struct.pack("<III", now(), button, state))
                    + message(pointer, FRAME))
        time.sleep(0.05)
    print("clicked", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
