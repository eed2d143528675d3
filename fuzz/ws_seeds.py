#!/usr/bin/python3
"""Writes the seeds of the ws_session target into fuzz/corpus/ws_session/:
a phone's upgrade request followed by masked client frames."""
import base64
import json
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reliability"))
from reliability_support import masked_frame  # noqa: E402

UPGRADE = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:47823\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\n\r\n")
MASK = b"\x01\x02\x03\x04"


def frame(opcode: int, payload: bytes, fin: bool = True) -> bytes:
    return masked_frame(opcode, payload, MASK, fin)


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


hello = json.dumps({"t": "hello", "v": 1, "pk": b64(bytes(range(32))), "n": b64(bytes(16)),
                    "name": "phone"}, separators=(",", ":")).encode()
close = frame(0x8, struct.pack(">H", 1000))
SEEDS = {
    "upgrade-only": UPGRADE,
    "hello": UPGRADE + frame(0x1, hello) + close,
    "hello-fragmented": UPGRADE + frame(0x1, hello[:10], fin=False) + frame(0x9, b"p")
    + frame(0x0, hello[10:30], fin=False) + frame(0x0, hello[30:]) + close,
    "binary-before-hello": UPGRADE + frame(0x2, bytes(28)),
    "hello-then-binary": UPGRADE + frame(0x1, hello) + frame(0x2, bytes(40)),
    "invalid-utf8": UPGRADE + frame(0x1, b'{"t":"hello","name":"\xff\xfe"}'),
    "ping-pong": UPGRADE + frame(0x9, b"hi") + frame(0xA, b"") + frame(0x1, hello),
    "long-header": UPGRADE[:-2] + b"X-Pad: " + b"a" * 300 + b"\r\n\r\n" + frame(0x1, b"{}"),
}

out = Path(__file__).resolve().parent / "corpus" / "ws_session"
out.mkdir(parents=True, exist_ok=True)
for name, data in SEEDS.items():
    (out / name).write_bytes(data)
print(f"{len(SEEDS)} seeds in {out}")
