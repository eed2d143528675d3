"""Hostile peers on the LAN against the headless host, over loopback: sockets
announcing frames far larger than any Hello, connections that never say
Hello, an impostor that knows a trusted phone's public key, stops reading and
streams garbage, and the accept loop out of descriptors. Each attack gets its
answer (a close code, or a refusal before the upgrade), the host's memory
stays bounded, and a paired phone (the bystander) is still served afterwards.

Every test records the host's RSS under attack as a ratio to its idle RSS
(`hostile_*` in figures.json); `make bench` prints them.
"""

from __future__ import annotations

import base64
import os
import resource
import select
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

import phone as P
from reliability_support import LOOPBACK, open_fds, pair, rss_kib

MIB = 1 << 20
OP_TEXT, OP_BINARY, OP_CLOSE = 0x1, 0x2, 0x8
HELLO_TIMEOUT = 10.0  # the host's default


def vm_kib(pid: int, field: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


@pytest.fixture(autouse=True)
def descriptors():
    """Room for a thousand sockets in this process."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.fixture
def host(vesk_serve, phones):
    serve = vesk_serve()
    bystander, _ = pair(serve, phones, "Témoin")
    time.sleep(0.2)
    return serve, bystander


def still_serving(serve, bystander, phones):
    bystander.ping()
    serve.command({"cmd": "broadcast", "text": "toujours là"})
    assert bystander.recv_clip()["text"] == "toujours là"
    pair(serve, phones, "Après l'attaque")


def upgrade_request(port: int) -> bytes:
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET / HTTP/1.1\r\nHost: {LOOPBACK}:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n").encode()


def frame_header(opcode: int, length: int) -> bytes:
    """A masked client frame header announcing `length` bytes (mask of zeros)."""
    if length < 126:
        head = bytes([0x80 | opcode, 0x80 | length])
    elif length < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", length)
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", length)
    return head + b"\0\0\0\0"


class Peer:
    """One raw connection; `outcome()` tells how the host answered it."""

    def __init__(self, port: int, first: bytes = b""):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=30)
        self.buffer = b""
        try:
            self.sock.sendall(upgrade_request(port) + first)
        except OSError:
            pass  # refused while we were still sending: outcome() tells

    def _read(self, n: int) -> bytes:
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def upgraded(self) -> bool:
        """True on the 101 answer; False when the host dropped us before it."""
        try:
            while b"\r\n\r\n" not in self.buffer:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return False
                self.buffer += chunk
        except ConnectionResetError:
            return False
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head[:100]
        return True

    def frame(self) -> tuple[int, bytes]:
        b0, b1 = self._read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        return b0 & 0x0F, self._read(n)

    def close_code(self, skip_data: bool = False):
        """The code of the host's close frame; None when the stream ends without one."""
        try:
            while True:
                opcode, payload = self.frame()
                if opcode == OP_CLOSE:
                    return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                assert skip_data, f"data frame before the close: {payload[:60]!r}"
        except (EOFError, ConnectionResetError):
            return None

    def outcome(self):
        """"refused" (dropped before the upgrade) or the close code."""
        return self.close_code() if self.upgraded() else "refused"

    def close(self):
        self.sock.close()


def test_a_thousand_sockets_announcing_16_mib(host, phones, figures):
    serve, bystander = host
    pid = serve.proc.pid
    idle_rss, idle_vm = rss_kib(pid), vm_kib(pid, "VmSize")
    # Each announces a 16 MiB binary frame (Beast's own default limit, so it
    # was allowed before) and sends its first 4 KiB.
    first = frame_header(OP_BINARY, 16 * MIB) + os.urandom(4096)
    peers, peak_rss, peak_vm = [], idle_rss, idle_vm
    try:
        for i in range(1000):
            peers.append(Peer(serve.port, first))
            if i % 50 == 0:
                peak_rss = max(peak_rss, rss_kib(pid))
                peak_vm = max(peak_vm, vm_kib(pid, "VmSize"))
        outcomes = []
        for peer in peers:
            outcomes.append(peer.outcome())
            peer.close()
            if len(outcomes) % 100 == 0:
                peak_rss = max(peak_rss, rss_kib(pid))
                peak_vm = max(peak_vm, vm_kib(pid, "VmSize"))
    finally:
        for peer in peers:
            peer.close()
    counts = {o: outcomes.count(o) for o in set(outcomes)}
    figures("hostile_16mib_announcements", {
        "sockets": 1000, "outcomes": {str(k): v for k, v in counts.items()},
        "idle_rss_kib": idle_rss, "peak_rss_kib": peak_rss,
        "rss_ratio_to_idle": round(peak_rss / idle_rss, 2),
        "idle_vmsize_kib": idle_vm, "peak_vmsize_kib": peak_vm})
    # Every socket was answered 1009 after its upgrade, or dropped before it
    # when too many were waiting for their Hello.
    assert set(outcomes) <= {1009, "refused"}, counts
    assert counts.get(1009, 0) >= 256, counts
    # Nothing the size of the announcements was reserved: 1,000 × 16 MiB would
    # be 16 GiB of address space.
    assert peak_vm - idle_vm < 512 * 1024, (idle_vm, peak_vm)
    assert peak_rss - idle_rss < 64 * 1024, (idle_rss, peak_rss)
    still_serving(serve, bystander, phones)


def test_five_hundred_that_never_say_hello(host, phones, figures):
    serve, bystander = host
    pid = serve.proc.pid
    idle_rss = rss_kib(pid)
    peers = [Peer(serve.port) for _ in range(500)]
    try:
        upgraded = [peer for peer in peers if peer.upgraded()]
        held_rss = rss_kib(pid)
        # Past 256 waiting for their Hello, the host drops newcomers at once.
        assert 256 <= len(upgraded) < 500
        # The paired phone is served while they are held.
        bystander.ping()
        # Each is closed with 4400 when its time to say Hello is up. The
        # sockets time out on their own well after that.
        for peer in upgraded:
            peer.sock.settimeout(HELLO_TIMEOUT + 20)
        codes = [peer.close_code() for peer in upgraded]
        assert set(codes) == {4400}, {c: codes.count(c) for c in set(codes)}
    finally:
        for peer in peers:
            peer.close()
    figures("hostile_silent_500", {
        "connections": 500, "upgraded": len(upgraded), "refused": 500 - len(upgraded),
        "idle_rss_kib": idle_rss, "held_rss_kib": held_rss,
        "rss_ratio_to_idle": round(held_rss / idle_rss, 2)})
    still_serving(serve, bystander, phones)


def test_impostor_that_stops_reading_and_streams_garbage(vesk_serve, phones, figures):
    serve = vesk_serve()
    victim, _ = pair(serve, phones, "Victime")
    bystander, _ = pair(serve, phones, "Témoin")
    pid = serve.proc.pid
    idle_rss = rss_kib(pid)

    # The impostor has only the victim's public key (sent in clear in every
    # Hello): it is welcomed as trusted, then never reads again.
    # Fixed buffers, set before connecting: 1 MiB to receive (no autotuning,
    # so eight 1 MiB clips fill it and the host's send buffer), 64 KiB to send.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, MIB)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    sock.settimeout(30)
    sock.connect((LOOPBACK, serve.port))
    impostor = Peer.__new__(Peer)
    impostor.sock, impostor.buffer = sock, b""
    sock.sendall(upgrade_request(serve.port))
    assert impostor.upgraded()
    hello = P.hello_json(victim.public_key, os.urandom(16), "Imposteur").encode()
    sock.sendall(frame_header(OP_TEXT, len(hello)) + hello)  # zero mask: sent as is
    opcode, welcome = impostor.frame()
    assert opcode == OP_TEXT and b'"status":"trusted"' in welcome, welcome
    serve.wait_for("connected", where=lambda e: len(e["devices"]) == 3)

    # Broadcasts fill the impostor's socket, so its task waits on a write.
    for i in range(8):
        text = chr(0x41 + i) * MIB
        serve.command({"cmd": "broadcast", "text": text})
        assert bystander.recv_clip(timeout=30)["text"] == text
        assert victim.recv_clip(timeout=30)["text"] == text

    # 48 garbage frames of 1 MiB; what the host takes in is counted until it
    # stops taking (nothing accepted for 3 s).
    garbage = frame_header(OP_BINARY, MIB) + os.urandom(MIB)
    data = garbage * 48
    sock.setblocking(False)
    sent, peak_rss = 0, idle_rss
    while sent < len(data):
        _, writable, _ = select.select([], [sock], [], 3.0)
        if not writable:
            break
        try:
            sent += sock.send(data[sent:sent + 65536])
        except BlockingIOError:
            pass
        peak_rss = max(peak_rss, rss_kib(pid))
    peak_rss = max(peak_rss, rss_kib(pid))
    figures("hostile_impostor", {
        "garbage_mib_offered": 48, "mib_taken_while_not_reading": round(sent / MIB, 1),
        "idle_rss_kib": idle_rss, "peak_rss_kib": peak_rss,
        "rss_ratio_to_idle": round(peak_rss / idle_rss, 2)})
    # The host read one message and let TCP hold back the rest: what it took
    # is the socket buffers and one frame, far from the 48 MiB offered.
    assert sent < 16 * MIB, sent
    assert peak_rss - idle_rss < 24 * 1024, (idle_rss, peak_rss)

    # Reading again, the impostor gets the clips (sealed for the real phone)
    # and then the close: its first garbage frame does not open.
    sock.setblocking(True)
    sock.settimeout(30)
    assert impostor.close_code(skip_data=True) == 4400
    sock.close()
    victim.ping()
    still_serving(serve, bystander, phones)


def test_accept_loop_survives_running_out_of_descriptors(host, phones):
    serve, bystander = host
    pid = serve.proc.pid
    # A handful of descriptors to spare: the rest of the sockets below make
    # accept fail with EMFILE.
    limit = open_fds(pid) + 4
    subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={limit}:{limit}"], check=True)
    hogs = []
    try:
        for _ in range(12):
            s = socket.create_connection((LOOPBACK, serve.port), timeout=10)
            s.sendall(upgrade_request(serve.port))
            hogs.append(s)
        time.sleep(0.5)  # the host meets EMFILE and must not give up
    finally:
        for s in hogs:
            s.close()
    # Descriptors free again: new phones are answered (the ones left in the
    # backlog are accepted and dropped on the way).
    peer = Peer(serve.port)
    try:
        assert peer.upgraded()
    finally:
        peer.close()
    still_serving(serve, bystander, phones)
