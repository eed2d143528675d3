"""Hostile peers on the LAN against the headless host, over loopback: sockets
announcing frames far larger than any Hello, connections that never say
Hello, an impostor that knows a trusted phone's public key, stops reading and
streams garbage, copies of a phone's Hello by the hundred, pairing Hellos
that outlive the pairing window, a flood from one address, a peer that
streams after the close, browser pages and oversized upgrade requests, a
phone that vanishes from the network, and the accept loop out of
descriptors. Each attack gets its answer (a close code, or a refusal before
the upgrade), the host's memory stays bounded, and a paired phone (the
bystander) is still served afterwards.

Hostile peers connect from 127.0.0.2 and up, phones from 127.0.0.1.

Every test records the host's RSS under attack as a ratio to its idle RSS
(`hostile_*` in figures.json); `make bench` prints them.
"""

from __future__ import annotations

import base64
import json
import os
import resource
import select
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import phone as P
from reliability_support import (LOOPBACK, FrameReader, open_fds, pair, rss_kib,  # noqa: F401
                                 upgrade_request)
from vesk_host import PY, unavailable

MIB = 1 << 20
OP_TEXT, OP_BINARY, OP_CLOSE = 0x1, 0x2, 0x8


def hostile(i: int = 0) -> str:
    """The address of hostile peer `i`: 127.0.0.2 and up."""
    return f"127.0.{(i // 250) % 250}.{2 + i % 250}"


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


def frame_header(opcode: int, length: int) -> bytes:
    """A masked client frame header announcing `length` bytes (mask of zeros)."""
    if length < 126:
        head = bytes([0x80 | opcode, 0x80 | length])
    elif length < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", length)
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", length)
    return head + b"\0\0\0\0"


class Peer(FrameReader):
    """One raw connection; `outcome()` tells how the host answered it."""

    def __init__(self, port: int, first: bytes = b"", source: str = "127.0.0.2",
                 request: bytes | None = None, rcvbuf: int | None = None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(30)
        self.sock.bind((source, 0))
        self.sock.connect((LOOPBACK, port))
        self.buffer = b""
        try:
            self.sock.sendall((request or upgrade_request(port)) + first)
        except OSError:
            pass  # refused while we were still sending: outcome() tells

    def status(self) -> bytes:
        """The status line of the host's answer to the upgrade request."""
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                return b""
            self.buffer += chunk
        return self.buffer.split(b"\r\n", 1)[0]

    def hello(self, public_key: bytes) -> bytes:
        """Sends a Hello with `public_key` (a copy of a phone's); answers the Welcome."""
        hello = P.hello_json(public_key, os.urandom(16), "Copie").encode()
        self.sock.sendall(frame_header(OP_TEXT, len(hello)) + hello)
        opcode, welcome = self.frame()
        assert opcode == OP_TEXT, (opcode, welcome[:100])
        return welcome

    def dropped(self) -> bool:
        """True once the host has ended the connection (data or not)."""
        try:
            while True:
                readable, _, _ = select.select([self.sock], [], [], 0)
                if not readable:
                    return False
                if not self.sock.recv(1 << 16):
                    return True
        except OSError:
            return True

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
            peers.append(Peer(serve.port, first, source=hostile(i % 40)))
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
    # Every socket was answered 1009 after its upgrade, or dropped to make
    # room when too many were waiting for their Hello.
    assert set(outcomes) <= {1009, "refused", None}, counts
    assert counts.get(1009, 0) >= serve.limits["unproven_total"], counts
    # Nothing the size of the announcements was reserved: 1,000 × 16 MiB would
    # be 16 GiB of address space.
    assert peak_vm - idle_vm < 512 * 1024, (idle_vm, peak_vm)
    assert peak_rss - idle_rss < 64 * 1024, (idle_rss, peak_rss)
    still_serving(serve, bystander, phones)


def test_five_hundred_that_never_say_hello(host, phones, figures):
    serve, bystander = host
    pid = serve.proc.pid
    idle_rss = rss_kib(pid)
    places = serve.limits["unproven_total"]
    # From 20 addresses, within each one's share: the places fill, and each
    # newcomer past them takes the place of the oldest of the address that
    # holds the most.
    assert 500 // 20 < serve.limits["unproven_per_address"]
    peers = [Peer(serve.port, source=hostile(i % 20)) for i in range(500)]
    try:
        held_rss = rss_kib(pid)
        # The paired phone is served while they are held.
        bystander.ping()
        for peer in peers:
            peer.sock.settimeout(serve.limit_s("hello_timeout_ms") + 20)
        outcomes = [peer.outcome() for peer in peers]
    finally:
        for peer in peers:
            peer.close()
    counts = {o: outcomes.count(o) for o in set(outcomes)}
    # At most all the places were held; each was closed with 4400 when its
    # time to say Hello was up; the others were dropped to make room (before
    # or after their upgrade), the oldest first, so the newest were all held.
    assert set(outcomes) <= {4400, None, "refused"}, counts
    assert places - 56 <= counts.get(4400, 0) <= places, counts
    assert set(outcomes[-100:]) == {4400}, counts
    figures("hostile_silent_500", {
        "connections": 500, "outcomes": {str(k): v for k, v in counts.items()},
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
    sock.bind((hostile(), 0))
    sock.connect((LOOPBACK, serve.port))
    impostor = Peer.__new__(Peer)
    impostor.sock, impostor.buffer = sock, b""
    sock.sendall(upgrade_request(serve.port))
    assert impostor.upgraded()
    hello = P.hello_json(victim.public_key, os.urandom(16), "Imposteur").encode()
    sock.sendall(frame_header(OP_TEXT, len(hello)) + hello)  # zero mask: sent as is
    opcode, welcome = impostor.frame()
    assert opcode == OP_TEXT and b'"status":"trusted"' in welcome, welcome
    # Its own Connected (the third) lists one device per connection: the
    # victim's key twice, as a phone connected twice would be.
    assert wait_until(lambda: len(serve.events_named("connected")) == 3, 10)
    assert len(serve.events_named("connected")[-1]["devices"]) == 3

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
    # is the socket buffers and one frame, far from the 48 MiB offered. What
    # it holds for the impostor, by its own count (the clips queued, its
    # sealed copy and the kernel's queue), is within the bound; its memory
    # stays under a ceiling that holds on any core count: that bound and the
    # bound on bytes arriving, once more for what the allocator keeps.
    serve.command({"cmd": "held"})
    held = serve.wait_for("held")
    figures("hostile_impostor_held", held)
    assert held["unproven_peak_bytes"] <= serve.limits["unproven_queued_bytes_max"], held
    assert sent < 16 * MIB, sent
    ceiling_kib = 2 * (serve.limits["unproven_queued_bytes_max"]
                       + serve.limits["unproven_arriving_bytes_max"]) // 1024
    assert peak_rss - idle_rss < ceiling_kib, (idle_rss, peak_rss, ceiling_kib)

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
            s = socket.create_connection((LOOPBACK, serve.port), timeout=10,
                                         source_address=(hostile(), 0))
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


def wait_until(condition, timeout: float, step: float = 0.05) -> bool:
    """Polls `condition` until it holds or `timeout` passes; answers whether it held."""
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def host_send_queues(port: int) -> int:
    """Bytes the kernel holds in the send queues of the host's sockets on `port`."""
    total = 0
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local_port = int(fields[1].split(":")[1], 16)
        if local_port == port:
            total += int(fields[4].split(":")[0], 16)
    return total


class HostWatch:
    """The host's RSS and open descriptors: idle when made, peaks as sampled."""

    def __init__(self, pid: int):
        self.pid = pid
        self.idle_rss, self.idle_fds = rss_kib(pid), open_fds(pid)
        self.peak_rss, self.peak_fds = self.idle_rss, self.idle_fds

    def sample(self) -> None:
        self.peak_rss = max(self.peak_rss, rss_kib(self.pid))
        self.peak_fds = max(self.peak_fds, open_fds(self.pid))

    def figures(self) -> dict:
        return {"idle_rss_kib": self.idle_rss, "peak_rss_kib": self.peak_rss,
                "idle_fds": self.idle_fds, "peak_fds": self.peak_fds}


def connected_lists(serve) -> list[list[str]]:
    return [[d["fingerprint"] for d in e["devices"]] for e in serve.events_named("connected")]


def test_copies_of_a_phones_hello_hold_a_few_connections(vesk_serve, phones, figures):
    serve = vesk_serve()
    victim, _ = pair(serve, phones, "Victime")
    bystander, _ = pair(serve, phones, "Témoin")
    per_address = serve.limits["unproven_per_address"]
    pid = serve.proc.pid
    fds_before = open_fds(pid)
    watch = HostWatch(pid)
    crowd, flood = [], []
    try:
        # The key travels in clear in every Hello: each copy is welcomed as
        # trusted. 121 copies from 121 addresses are each within their
        # address's share; twice the share from one more address keeps only
        # the newest of them, the oldest being dropped without a close frame.
        for i in range(121):
            peer = Peer(serve.port, source=hostile(i))
            assert peer.upgraded()
            assert b'"status":"trusted"' in peer.hello(victim.public_key)
            crowd.append(peer)
            watch.sample()
        for _ in range(2 * per_address):
            peer = Peer(serve.port, source=hostile(200))
            assert peer.upgraded()
            assert b'"status":"trusted"' in peer.hello(victim.public_key)
            flood.append(peer)
            watch.sample()
        assert wait_until(lambda: sum(not c.dropped() for c in flood) <= per_address, 5), \
            sum(not c.dropped() for c in flood)
        assert all(c.dropped() for c in flood[:per_address])
        assert all(c.close_code() is None for c in flood[:per_address])  # no close frame
        held = sum(not c.dropped() for c in crowd) + sum(not c.dropped() for c in flood)
        assert held <= serve.limits["unproven_total"]
        fds_held = open_fds(pid) - fds_before
        # The real phone's connection was never the one to go.
        victim.ping()
        lists = connected_lists(serve)
        figures("hostile_copied_hello", {
            "copies": 121 + 2 * per_address, "copies_held": held, "descriptors_held": fds_held,
            "most_devices_in_one_connected_event": max(len(fps) for fps in lists),
            **watch.figures()})
        # The phone reconnects (a new connection of the same key) and is served.
        victim.connect(LOOPBACK, serve.port, victim.desktop_public_key)
        start = time.monotonic()
        victim.ping()
        assert time.monotonic() - start < 5
    finally:
        for peer in crowd + flood:
            peer.close()
    still_serving(serve, bystander, phones)


def test_copies_that_send_half_a_message_or_stop_reading_hold_little(vesk_serve, phones, figures):
    serve = vesk_serve()
    victim, _ = pair(serve, phones, "Victime")
    bystander, _ = pair(serve, phones, "Témoin")
    victim.ping()
    pid = serve.proc.pid

    # 12 copies each send 6 MiB of a message of the largest size a phone may
    # send, and stop.
    idle_rss = rss_kib(pid)
    half_watch = HostWatch(pid)
    largest = serve.limits["phone_message_max"]
    copies = []
    try:
        for i in range(12):
            peer = Peer(serve.port, source=hostile(i))
            assert peer.upgraded()
            peer.hello(victim.public_key)
            copies.append(peer)
        for peer in copies:
            try:
                peer.sock.sendall(frame_header(OP_BINARY, largest) + bytes(6 * MIB))
            except OSError:
                pass  # dropped: the host holds nothing of it
            half_watch.sample()
        time.sleep(0.5)  # nothing to wait for: what the host took, it holds
        half_rss = rss_kib(pid)
        half_watch.sample()
    finally:
        for peer in copies:
            peer.close()
    half_growth = half_rss - idle_rss
    assert half_growth < 24 * 1024, (idle_rss, half_rss)

    # 32 copies with 4 KiB receive buffers stop reading while 32 clips of
    # 1 MiB are broadcast. What the host holds, in its memory and in its
    # sockets' send queues, is compared with the same broadcasts to the two
    # phones alone (the copies' own cost is the difference), and stays small.
    assert wait_until(lambda: host_send_queues(serve.port) == 0, 5)
    idle_rss = rss_kib(pid)
    watch = HostWatch(pid)

    def broadcasts() -> int:
        """Peak growth over idle, in KiB, while 32 clips of 1 MiB go out."""
        peak = 0
        for i in range(32):
            text = chr(0x41 + i % 26) * MIB
            serve.command({"cmd": "broadcast", "text": text})
            assert bystander.recv_clip(timeout=30)["text"] == text
            assert victim.recv_clip(timeout=30)["text"] == text
            peak = max(peak, rss_kib(pid) - idle_rss + host_send_queues(serve.port) // 1024)
            watch.sample()
        return peak

    phones_alone = broadcasts()
    serve.command({"cmd": "held"})
    serve.wait_for("held")  # the next peak starts here
    copies = []
    try:
        for i in range(32):
            peer = Peer(serve.port, source=hostile(i), rcvbuf=4096)
            assert peer.upgraded()
            peer.hello(victim.public_key)
            copies.append(peer)
        with_copies = broadcasts()
        serve.command({"cmd": "held"})
        held = serve.wait_for("held")
        figures("hostile_copies_not_reading", {
            "host_count_peak_kib": held["unproven_peak_bytes"] // 1024,
            "half_message_copies": 12, "half_message_rss_growth_kib": half_growth,
            "copies_not_reading": 32, "clips_of_1_mib": 32,
            "peak_growth_kib_phones_alone": phones_alone,
            "peak_growth_kib_with_copies": with_copies,
            "copies_cost_kib": with_copies - phones_alone,
            "copies_left": sum(not c.dropped() for c in copies), **watch.figures()})
        figures("hostile_half_messages", {"copies": 12, **half_watch.figures()})
    finally:
        for peer in copies:
            peer.close()
    # The copies come from 32 addresses: what the host holds for them, by its
    # own count, is within what may be held for unproven connections in all
    # (the kernel's send queues counted in it), give or take the largest
    # sealed copy: a fresh copy counts once until its queue is counted. Memory
    # and the kernel's queues, as the system sees them, stay under twice that
    # bound on any core count.
    assert held["unproven_peak_bytes"] <= serve.limits["unproven_queued_bytes_max"] \
        + serve.limits["phone_message_max"], held
    bound_kib = 2 * serve.limits["unproven_queued_bytes_max"] // 1024
    assert with_copies - phones_alone < bound_kib, (phones_alone, with_copies)
    victim.ping()
    still_serving(serve, bystander, phones)


def test_pairing_hellos_do_not_outlive_the_pairing_window(vesk_serve, phones, figures):
    serve = vesk_serve()
    bystander, _ = pair(serve, phones, "Témoin")
    serve.begin_pairing()
    watch = HostWatch(serve.proc.pid)
    # Fresh random keys, each welcomed to pair while the window is open.
    waiting = []
    try:
        for i in range(20):
            peer = Peer(serve.port, source=hostile(i))
            assert peer.upgraded()
            assert b'"status":"pairing"' in peer.hello(os.urandom(32))
            waiting.append(peer)
            watch.sample()
        # The window closes: their token is gone, and each hears so at once.
        closed_at = time.monotonic()
        serve.command({"cmd": "end_pairing"})
        for peer in waiting:
            peer.sock.settimeout(5)
        assert [peer.close_code() for peer in waiting] == [4403] * 20
        answered_in = time.monotonic() - closed_at
        # With the window open, one that never sends its Pair is closed
        # after the same time a Hello is given.
        serve.begin_pairing()
        slow = Peer(serve.port, source=hostile(30))
        assert slow.upgraded()
        assert b'"status":"pairing"' in slow.hello(os.urandom(32))
        welcomed_at = time.monotonic()
        slow.sock.settimeout(serve.limit_s("hello_timeout_ms") + 5)
        assert slow.close_code() == 4403
        deadline_after = time.monotonic() - welcomed_at
        serve.command({"cmd": "end_pairing"})
    finally:
        for peer in waiting:
            peer.close()
    hello_timeout = serve.limit_s("hello_timeout_ms")
    assert hello_timeout - 1 < deadline_after < hello_timeout + 3, deadline_after
    figures("hostile_pairing_after_window", {
        "pairing_hellos": 20, "all_closed_4403_within_s": round(answered_in, 2),
        "silent_pairing_closed_after_s": round(deadline_after, 1), **watch.figures()})
    still_serving(serve, bystander, phones)


def test_a_flood_from_one_address_never_keeps_a_phone_out(host, phones, figures):
    serve, bystander = host
    stop = threading.Event()
    opened = [0]

    def flood():
        # About 500 new connections a second, each sends its upgrade request
        # and nothing more; the oldest are let go once the host has dropped them.
        held = []
        while not stop.is_set():
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind((hostile(), 0))
                s.settimeout(1)
                s.connect((LOOPBACK, serve.port))
                s.sendall(upgrade_request(serve.port))
                held.append(s)
                opened[0] += 1
            except OSError:
                pass
            while len(held) > 1000:
                held.pop(0).close()
            time.sleep(0.002)
        for s in held:
            s.close()

    watch = HostWatch(serve.proc.pid)
    flooder = threading.Thread(target=flood, daemon=True)
    flooder.start()
    served, longest_out, attempts = 0, 0.0, 0
    try:
        assert wait_until(lambda: opened[0] >= 300, 10)  # the places are full by now
        last_served = start = time.monotonic()
        # The paired phone reconnects every 0.25 s for 8 s.
        while time.monotonic() - start < 8:
            attempts += 1
            try:
                bystander.connect(LOOPBACK, serve.port, bystander.desktop_public_key)
                bystander.ping(timeout=5)
                served += 1
                now = time.monotonic()
                longest_out = max(longest_out, now - last_served)
                last_served = now
            except Exception:  # refused or dropped: counted by what is missing
                pass
            watch.sample()
            time.sleep(0.25)
        longest_out = max(longest_out, time.monotonic() - last_served)
    finally:
        stop.set()
        flooder.join(10)
    rate = opened[0] / (time.monotonic() - start + 1e-9)
    figures("hostile_flood_one_address", {
        "flood_connections": opened[0], "phone_attempts": attempts, "phone_served": served,
        "longest_lockout_s": round(longest_out, 2), **watch.figures()})
    assert served == attempts, (served, attempts)
    assert longest_out < 5, longest_out
    assert rate > 100, rate  # it was a flood
    bystander.connect(LOOPBACK, serve.port, bystander.desktop_public_key)
    still_serving(serve, bystander, phones)


def test_a_peer_that_streams_after_the_close_frame_is_cut_off(host, phones, figures):
    serve, bystander = host
    watch = HostWatch(serve.proc.pid)
    peer = Peer(serve.port, source=hostile())
    assert peer.upgraded()
    not_a_hello = b"{}"
    peer.sock.sendall(frame_header(OP_TEXT, len(not_a_hello)) + not_a_hello)
    opcode, payload = peer.frame()
    assert opcode == OP_CLOSE and struct.unpack(">H", payload[:2])[0] == 4400
    closed_at = time.monotonic()
    # It never answers the close, and streams 32,000-byte messages.
    message = frame_header(OP_BINARY, 32_000) + bytes(32_000)
    peer.sock.settimeout(1)
    cut_after = None
    try:
        while time.monotonic() - closed_at < 10:
            try:
                peer.sock.sendall(message)
            except socket.timeout:
                pass
            watch.sample()
    except OSError:
        cut_after = time.monotonic() - closed_at
    finally:
        peer.close()
    figures("hostile_streams_after_close", {"socket_dropped_after_s": cut_after,
                                            **watch.figures()})
    assert cut_after is not None and cut_after < serve.limit_s("close_bound_ms") + 1, cut_after
    still_serving(serve, bystander, phones)


@pytest.mark.parametrize("headers, status", [
    ("Origin: https://evil.example\r\n", b"HTTP/1.1 403"),
    ("Origin: null\r\n", b"HTTP/1.1 403"),
    ("Origin: http://8.8.8.8:{port}\r\n", b"HTTP/1.1 403"),             # a public address
    ("Origin: http://[2001:db8::1]:{port}\r\n", b"HTTP/1.1 403"),       # a public IPv6 one
    ("Origin: http://192.168.1.20.evil.example\r\n", b"HTTP/1.1 403"),  # a name, not an address
    ("Origin: http://vesk.local.evil.example\r\n", b"HTTP/1.1 403"),
    ("Origin: http://127.0.0.1:{port}\r\n", b"HTTP/1.1 101"),  # the host the phone dialled
    ("Origin: http://vesk-ab12.local:{port}\r\n", b"HTTP/1.1 101"),  # the advertised name
    ("Origin: http://192.168.1.20:{port}\r\n", b"HTTP/1.1 101"),  # private addresses
    ("Origin: http://10.1.2.3\r\n", b"HTTP/1.1 101"),
    ("Origin: https://172.20.0.5:{port}\r\n", b"HTTP/1.1 101"),
    ("Origin: http://169.254.10.1:{port}\r\n", b"HTTP/1.1 101"),  # link-local
    ("Origin: http://[fe80::1]:{port}\r\n", b"HTTP/1.1 101"),
    ("Origin: http://[fd12:3456::20]:{port}\r\n", b"HTTP/1.1 101"),  # unique local
    ("Origin: http://[::1]:{port}\r\n", b"HTTP/1.1 101"),
    # Phone stacks built on a WebView, and names of the local network.
    ("Origin: https://localhost\r\n", b"HTTP/1.1 101"),
    ("Origin: http://localhost\r\n", b"HTTP/1.1 101"),
    ("Origin: capacitor://localhost\r\n", b"HTTP/1.1 101"),
    ("Origin: http://tauri.localhost\r\n", b"HTTP/1.1 101"),
    ("Origin: file://\r\n", b"HTTP/1.1 101"),
    ("Origin: http://bureau.lan\r\n", b"HTTP/1.1 101"),
    ("Origin: http://bureau.home.arpa\r\n", b"HTTP/1.1 101"),
    ("Origin: http://bureau\r\n", b"HTTP/1.1 101"),
    ("", b"HTTP/1.1 101"),                                       # most phones send none
    ("X-Filler: {7k}\r\n", b"HTTP/1.1 101"),                     # within the header bound
    ("X-Filler: {9k}\r\n", b"HTTP/1.1 431"),                     # past it
], ids=["foreign-origin", "null-origin", "public-v4", "public-v6", "name-like-address",
        "name-past-local", "dialled-origin", "local-name", "private-192", "private-10",
        "private-172", "link-local-v4", "link-local-v6", "unique-local-v6", "loopback-v6",
        "https-localhost", "http-localhost", "capacitor", "tauri", "file", "lan-name",
        "home-arpa-name", "single-label", "no-origin", "7kib", "9kib"])
def test_upgrade_requests_from_browsers_and_oversized_ones(host, phones, headers, status):
    serve, bystander = host
    # Just within the header bound (with the request's other lines), and past it.
    header_max = serve.limits["request_header_max"]
    extra = headers.format(port=serve.port, **{"7k": "a" * (header_max - 1200),
                                                "9k": "a" * (header_max + 800)})
    key = base64.b64encode(os.urandom(16)).decode()
    request = (f"GET / HTTP/1.1\r\nHost: {LOOPBACK}:{serve.port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\n{extra}\r\n").encode()
    peer = Peer(serve.port, source=hostile(), request=request)
    try:
        assert peer.status().startswith(status), peer.status()
        if status != b"HTTP/1.1 101":
            assert peer.dropped() or wait_until(peer.dropped, 3)
    finally:
        peer.close()
    still_serving(serve, bystander, phones)


def test_a_phone_that_vanishes_from_the_network_is_noticed(build_dir, tmp_path, figures):
    """Runs tests/reliability/vanish.py in a network namespace of its own,
    where a route rule can silence one phone without a FIN or a RST."""
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        unavailable("unshare --net is not permitted here")
    script = Path(__file__).with_name("vanish.py")
    run = subprocess.run(["unshare", "--net", PY, str(script), str(build_dir), str(tmp_path)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    result = json.loads(run.stdout.strip().splitlines()[-1])
    figures("vanished_phone", result)
    assert result["noticed_after_s"] < 40, result
    assert result["descriptors_released"] >= 1, result
