"""A pointer for a headless wlroots session, which has no input device:
clicks at a point of the output through the compositor's virtual-pointer
protocol (zwlr_virtual_pointer_manager_v1), spoken directly on the Wayland
socket. The device lives as long as this program, so a menu opened by the
click stays open until standard input closes.

    virtual_pointer.py X Y BUTTON WIDTH HEIGHT    (BUTTON: 272 left, 273 right)
"""

from __future__ import annotations

import os
import socket
import struct
import sys
import time

DISPLAY_ID, REGISTRY_ID, CALLBACK_ID, MANAGER_ID, POINTER_ID = 1, 2, 3, 4, 5
PRESSED, RELEASED = 1, 0


def message(obj: int, opcode: int, payload: bytes) -> bytes:
    return struct.pack("<II", obj, ((8 + len(payload)) << 16) | opcode) + payload


def string(text: str) -> bytes:
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


def read_events(sock: socket.socket, until_callback: int) -> list[tuple[int, int, bytes]]:
    """Events up to the `done` of the sync callback `until_callback`."""
    events, buffer = [], b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            sys.exit("the compositor closed the connection")
        buffer += chunk
        while len(buffer) >= 8:
            obj, word = struct.unpack_from("<II", buffer)
            size = word >> 16
            if len(buffer) < size:
                break
            events.append((obj, word & 0xFFFF, buffer[8:size]))
            buffer = buffer[size:]
            if obj == DISPLAY_ID and word & 0xFFFF == 0:
                sys.exit("protocol error from the compositor")
            if obj == until_callback:
                return events


def main() -> None:
    x, y, button, width, height = map(int, sys.argv[1:6])
    path = os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"])
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    sock.sendall(message(DISPLAY_ID, 1, struct.pack("<I", REGISTRY_ID))
                 + message(DISPLAY_ID, 0, struct.pack("<I", CALLBACK_ID)))
    manager = None
    for obj, opcode, payload in read_events(sock, CALLBACK_ID):
        if obj == REGISTRY_ID and opcode == 0:
            name, length = struct.unpack_from("<II", payload)
            interface = payload[8:8 + length - 1].decode()
            if interface == "zwlr_virtual_pointer_manager_v1":
                manager = name
    if manager is None:
        sys.exit("the compositor offers no virtual pointer")
    now = lambda: int(time.monotonic() * 1000) & 0xFFFFFFFF  # noqa: E731
    sock.sendall(
        # registry.bind(name, "zwlr_virtual_pointer_manager_v1", 1, new id)
        message(REGISTRY_ID, 0, struct.pack("<I", manager) + string("zwlr_virtual_pointer_manager_v1")
                + struct.pack("<II", 1, MANAGER_ID))
        # create_virtual_pointer(seat: null, new id)
        + message(MANAGER_ID, 0, struct.pack("<II", 0, POINTER_ID))
        + message(POINTER_ID, 1, struct.pack("<IIIII", now(), x, y, width, height))
        + message(POINTER_ID, 4, b""))
    time.sleep(0.3)  # the client under the pointer gets its enter first
    for state in (PRESSED, RELEASED):
        sock.sendall(message(POINTER_ID, 2, struct.pack("<III", now(), button, state))
                     + message(POINTER_ID, 4, b""))
        time.sleep(0.05)
    print("clicked", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
