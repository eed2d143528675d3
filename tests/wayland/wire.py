"""Just enough of the Wayland wire protocol for the suite's small clients
(a virtual pointer, a clipboard owner that never answers): requests are
written by hand, events are read only up to a sync's answer."""

from __future__ import annotations

import os
import socket
import struct
import sys

DISPLAY_ID = 1


def message(obj: int, opcode: int, payload: bytes = b"") -> bytes:
    return struct.pack("<II", obj, ((8 + len(payload)) << 16) | opcode) + payload


def string(text: str) -> bytes:
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


class Client:
    """A connection to $WAYLAND_DISPLAY with its registry's globals."""

    def __init__(self) -> None:
        path = os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"])
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.next_id = 2
        self.registry = self.new_id()
        self.sock.sendall(message(DISPLAY_ID, 1, struct.pack("<I", self.registry)))
        self.globals: dict[str, int] = {}
        for obj, opcode, payload in self.roundtrip():
            if obj == self.registry and opcode == 0:
                name, length = struct.unpack_from("<II", payload)
                self.globals.setdefault(payload[8:8 + length - 1].decode(), name)

    def new_id(self) -> int:
        self.next_id += 1
        return self.next_id - 1

    def roundtrip(self) -> list[tuple[int, int, bytes]]:
        """Events up to the answer of a wl_display.sync."""
        callback = self.new_id()
        self.sock.sendall(message(DISPLAY_ID, 0, struct.pack("<I", callback)))
        events, buffer = [], b""
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                sys.exit("the compositor closed the connection")
            buffer += chunk
            while len(buffer) >= 8:
                obj, word = struct.unpack_from("<II", buffer)
                size = word >> 16
                if len(buffer) < size:
                    break
                if obj == DISPLAY_ID and word & 0xFFFF == 0:
                    sys.exit("protocol error from the compositor")
                events.append((obj, word & 0xFFFF, buffer[8:size]))
                buffer = buffer[size:]
                if obj == callback:
                    return events

    def bind(self, interface: str, version: int = 1) -> int:
        if interface not in self.globals:
            sys.exit(f"the compositor offers no {interface}")
        new = self.new_id()
        self.sock.sendall(message(self.registry, 0, struct.pack("<I", self.globals[interface])
                                  + string(interface) + struct.pack("<II", version, new)))
        return new

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)
