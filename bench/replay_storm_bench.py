#!/usr/bin/python3
"""A paired phone's service during a replay storm: another host (127.0.0.2)
replays the phone's Hello as fast as it can while the phone, from its own
address (127.0.0.1), connects, pings and closes in a loop. Prints the rounds
served and the round time (connection, Hello, Ping, Pong) during the storm as
a ratio to the same rounds measured just before it, on the same host.

usage: replay_storm_bench.py BUILD [SECONDS]
"""

from __future__ import annotations

import base64
import os
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))
sys.path.insert(0, str(REPO / "tests" / "reliability"))

import phone as P  # noqa: E402
from reliability_support import masked_frame  # noqa: E402
from vesk_host import ServeProcess  # noqa: E402

LOOPBACK = "127.0.0.1"
ATTACKER = "127.0.0.2"


def upgrade_request(port: int) -> bytes:
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET / HTTP/1.1\r\nHost: {LOOPBACK}:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n").encode()


def storm(port: int, public_key: bytes, stop: threading.Event, sent: list[int]) -> None:
    held: list[socket.socket] = []
    while not stop.is_set():
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((ATTACKER, 0))
            s.settimeout(1)
            s.connect((LOOPBACK, port))
            hello = P.hello_json(public_key, os.urandom(16), "Copie").encode()
            s.sendall(upgrade_request(port) + masked_frame(0x1, hello, b"\0\0\0\0"))
            held.append(s)
            sent[0] += 1
        except OSError:
            pass
        while len(held) > 300:
            held.pop(0).close()
    for s in held:
        s.close()


def rounds(phone: P.SyncPhone, port: int, seconds: float) -> tuple[int, int, list[float]]:
    """Connect, Hello, Ping, close, for `seconds`: (attempts, served, round times)."""
    attempts, served, times = 0, 0, []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        attempts += 1
        start = time.perf_counter()
        try:
            phone.connect(LOOPBACK, port, phone.desktop_public_key)
            phone.ping(timeout=5)
            served += 1
            times.append(time.perf_counter() - start)
        except Exception:  # refused or closed: counted by what is missing
            pass
        phone.close()
    return attempts, served, times


def main() -> int:
    build = Path(sys.argv[1]).resolve()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    with tempfile.TemporaryDirectory() as tmp:
        serve = ServeProcess(build / "tools" / "vesk-serve", Path(tmp) / "data",
                             ["--port", "0", "--no-advertise", "--hosts", LOOPBACK],
                             Path(tmp) / "serve.stderr")
        phone = P.SyncPhone(name="Banc")
        try:
            serve.listening()
            phone.pair(P.PairingLink.parse(serve.begin_pairing()))
            serve.wait_for("paired")
            phone.close()
            _, quiet_served, quiet = rounds(phone, serve.port, seconds / 2)
            stop, sent = threading.Event(), [0]
            storm_thread = threading.Thread(target=storm, daemon=True,
                                            args=(serve.port, phone.public_key, stop, sent))
            storm_thread.start()
            began = time.monotonic()
            attempts, served, stormy = rounds(phone, serve.port, seconds)
            rate = sent[0] / (time.monotonic() - began)
            stop.set()
            storm_thread.join(10)
        finally:
            phone.shutdown()
            serve.stop()
    quiet_median = statistics.median(quiet)
    print("a paired phone's service during a replay storm of its Hello from another address")
    print(f"{'storm (copies of the Hello a second)':48} {rate:10.0f}")
    print(f"{'phone rounds served during the storm':48} {served:6} of {attempts}  "
          f"target: all {'met' if served == attempts and attempts > 0 else 'MISSED'}")
    if stormy:
        ratio = statistics.median(stormy) / quiet_median
        print(f"{'round time, median, storm / quiet':48} {ratio:10.2f}  "
              f"({statistics.median(stormy) * 1e3:.1f} ms / {quiet_median * 1e3:.1f} ms, "
              f"{quiet_served} quiet rounds)")
    return 0 if served == attempts and attempts > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
