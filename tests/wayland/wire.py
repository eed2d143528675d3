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

    buffer = b""
    # File descriptors that came with events, in order (SCM_RIGHTS).
    fds: list[int] = []

    def next_event(self) -> tuple[int, int, bytes]:
        while True:
            if len(self.buffer) >= 8:
                obj, word = struct.unpack_from("<II", self.buffer)
                size = word >> 16
                if len(self.buffer) >= size:
                    if obj == DISPLAY_ID and word & 0xFFFF == 0:
                        sys.exit("protocol error from the compositor")
                    payload = self.buffer[8:size]
                    self.buffer = self.buffer[size:]
                    return obj, word & 0xFFFF, payload
            data, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(16 * 4))
            if not data:
                sys.exit("the compositor closed the connection")
            self.buffer += data
            for level, kind, raw in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    self.fds.extend(struct.unpack(f"<{len(raw) // 4}i", raw[:len(raw) // 4 * 4]))

    def roundtrip(self) -> list[tuple[int, int, bytes]]:
        """Events up to the answer of a wl_display.sync."""
        callback = self.new_id()
        self.sock.sendall(message(DISPLAY_ID, 0, struct.pack("<I", callback)))
        events = []
        while True:
            event = self.next_event()
            events.append(event)
            if event[0] == callback:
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
