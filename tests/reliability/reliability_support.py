"""Helpers of the fault suites: process figures and a raw WebSocket client.
The headless host, `pair` and the Python phone are the shared ones of
tests/support, re-exported here for the suites' convenience.
"""

from __future__ import annotations

import base64
import json
import os
import socket
import struct
import sys
import threading
from pathlib import Path
from typing import Optional

# Scripts outside pytest (bench, fuzz seeds) import this module too; pytest
# itself puts tests/support on the path (pytest.ini).
SUPPORT = Path(__file__).resolve().parents[1] / "support"
if str(SUPPORT) not in sys.path:
    sys.path.insert(0, str(SUPPORT))

import phone as P  # noqa: E402
from vesk_host import ServeProcess, pair, require_binary  # noqa: E402,F401

LOOPBACK = "127.0.0.1"


def masked_frame(opcode: int, payload: bytes, mask: bytes, fin: bool = True) -> bytes:
    """One WebSocket frame as a phone sends it (client frames are masked)."""
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(
        (mask * (n // 4 + 1))[:n], "big")).to_bytes(n, "big") if n else b""
    return head + mask + masked


def upgrade_request(port: int, host: str = LOOPBACK) -> bytes:
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n").encode()


class FrameReader:
    """The suites' one reader of the desktop's WebSocket frames (unmasked,
    as a server sends them) from `self.sock`, past `self.buffer`. `pace`, if
    set, is called with each chunk received (a slow link sleeps there)."""

    sock: socket.socket
    buffer: bytes = b""
    pace = None

    def _read(self, n: int) -> bytes:
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError("the desktop ended the connection")
            self.buffer += chunk
            if self.pace:
                self.pace(len(chunk))
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def frame(self) -> tuple[int, bytes]:
        """The next frame: (opcode, payload). EOFError at the end of the stream."""
        b0, b1 = self._read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        return b0 & 0x0F, self._read(n)

    def upgraded_head(self) -> bytes:
        """Reads the answer to the upgrade request; answers its head."""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("the desktop closed during the upgrade")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return head


class Listener(FrameReader):
    """A paired phone that only listens, written from the protocol: from
    `source`, its Hello and then no frame at all, so it never proves its key.
    `start()` reads its clips in a thread into `clips`; `ended` is set when
    the desktop ends the connection (`close_code` tells how)."""

    def __init__(self, port: int, secret: bytes, desktop_public_key: bytes,
                 source: str = LOOPBACK, rcvbuf: Optional[int] = None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(60)
        self.sock.bind((source, 0))
        self.sock.connect((LOOPBACK, port))
        self.buffer = b""
        self.sock.sendall(upgrade_request(port))
        head = self.upgraded_head()
        assert head.startswith(b"HTTP/1.1 101"), head
        nonce = os.urandom(16)
        hello = P.hello_json(P.public_key_of(secret), nonce, "Écoute").encode()
        self.sock.sendall(masked_frame(0x1, hello, os.urandom(4)))
        opcode, text = self.frame()
        welcome = json.loads(text)
        assert welcome["status"] == "trusted", welcome
        assert P.b64_decode(welcome["pk"]) == desktop_public_key
        keys = P.derive_keys(secret, desktop_public_key, nonce, P.b64_decode(welcome["n"]))
        self.receiving = P.CipherState(keys.s2c)
        self.clips: list[str] = []
        self.close_code: Optional[int] = None
        self.ended = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True, name="listener")

    def clip(self) -> dict:
        opcode, payload = self.frame()
        assert opcode == 0x2, (opcode, payload[:100])
        return json.loads(self.receiving.open(payload))

    def start(self) -> "Listener":
        self._thread.start()
        return self

    def _run(self) -> None:
        try:
            while True:
                opcode, payload = self.frame()
                if opcode == 0x8:
                    self.close_code = struct.unpack(">H", payload[:2])[0] if payload else 1005
                    break
                if opcode == 0x2:
                    self.clips.append(json.loads(self.receiving.open(payload))["text"])
        except (EOFError, OSError):
            pass
        self.ended.set()

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(5) if self._thread.is_alive() else None


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


class RawWs(FrameReader):
    """A client WebSocket written by hand, for frames a library refuses to
    send (invalid UTF-8 text, odd fragments) and for idle connections."""

    def __init__(self, port: int, host: str = LOOPBACK, timeout: float = 10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""
        self.sock.sendall(upgrade_request(port, host))
        head = self.upgraded_head()
        self.status = head.split(b"\r\n", 1)[0].decode()

    def frame_bytes(self, opcode: int, payload: bytes, fin: bool = True) -> bytes:
        return masked_frame(opcode, payload, os.urandom(4), fin)

    def send(self, opcode: int, payload: bytes, fin: bool = True) -> None:
        self.sock.sendall(self.frame_bytes(opcode, payload, fin))

    def recv(self) -> tuple[int, bytes]:
        """The next frame from the desktop: (opcode, payload). EOFError at the end."""
        return self.frame()

    def close_code(self) -> Optional[int]:
        """Reads until the desktop's close frame (its code) or the end of the stream (None);
        any data frame on the way is a fault."""
        try:
            while True:
                opcode, payload = self.recv()
                if opcode == 0x8:
                    return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                if opcode in (0x1, 0x2, 0x0):
                    raise AssertionError(f"data frame before the close: {payload[:100]!r}")
        except (EOFError, ConnectionResetError):
            return None

    def silent_for(self, seconds: float) -> bool:
        self.sock.settimeout(seconds)
        try:
            self.sock.recv(1, socket.MSG_PEEK)  # data, or b"" at the end of the stream
            return False
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(10.0)

    def close(self) -> None:
        self.sock.close()
