"""A place among the unproven lasts as long as its socket: connections that
send their close frame and then keep TCP open, unread, are dropped once the
close bound has passed, keep their place until then, and make room first
for their own address. Hostile peers connect from 127.0.0.2 and up, phones
from 127.0.0.1.
"""

from __future__ import annotations

import resource
import struct
import threading
import time

from reliability_support import LOOPBACK, open_fds, pair, rss_kib
from test_hostile_peers import (OP_CLOSE, Peer, connected_lists, descriptors,  # noqa: F401
                                frame_header, host_send_queues, hostile, wait_until)

MIB = 1 << 20
CLOSE_FRAME = frame_header(OP_CLOSE, 2) + struct.pack(">H", 1000)  # zero mask: sent as is


def test_close_frames_with_tcp_held_open_go_within_the_close_bound(vesk_serve, phones, figures):
    serve = vesk_serve()
    phone, _ = pair(serve, phones, "Téléphone")
    pid = serve.proc.pid
    base = open_fds(pid)
    per_address = serve.limits["unproven_per_address"]
    held = []
    try:
        # One address: each upgrades, sends its close frame, keeps TCP open
        # and reads nothing more.
        for _ in range(356):
            peer = Peer(serve.port, source=hostile(), first=CLOSE_FRAME)
            held.append(peer)
        last = time.monotonic()
        bound = serve.limit_s("close_bound_ms") + 1
        within = wait_until(lambda: open_fds(pid) - base <= per_address, bound)
        took = time.monotonic() - last
        figures("places_close_frame_held_tcp", {
            "connections": 356, "descriptors_above_base": open_fds(pid) - base,
            "seconds_to_bound": round(took, 2)})
        assert within, (open_fds(pid) - base, per_address)
        # A phone from another address is served meanwhile.
        phone.ping(timeout=5)
        phone.close()
        assert phone.connect(LOOPBACK, serve.port, phone.desktop_public_key) == "trusted"
        phone.ping(timeout=5)
    finally:
        for peer in held:
            peer.close()


def test_close_frames_under_a_desktop_descriptor_limit_never_stop_the_upgrades(
        vesk_serve, phones, figures):
    serve = vesk_serve()
    phone, _ = pair(serve, phones, "Téléphone")
    # A desktop session's usual soft limit on descriptors.
    resource.prlimit(serve.proc.pid, resource.RLIMIT_NOFILE, (1024, 1024))
    held, unanswered = [], 0
    try:
        for _ in range(1100):
            peer = Peer(serve.port, source=hostile())
            peer.sock.settimeout(3)
            try:
                if peer.upgraded():
                    peer.sock.sendall(CLOSE_FRAME)
                else:
                    unanswered += 1
            except OSError:  # no answer in 3 s
                unanswered += 1
            held.append(peer)
        # A fresh upgrade from another address is answered at once.
        fresh = Peer(serve.port, source=hostile(7))
        fresh.sock.settimeout(3)
        status = fresh.status()
        fresh.close()
        figures("places_close_frames_nofile_1024", {"connections": 1100, "unanswered": unanswered})
        assert unanswered == 0, unanswered
        assert status.startswith(b"HTTP/1.1 101"), status
        phone.ping(timeout=5)
    finally:
        for peer in held:
            peer.close()


def test_copies_that_close_frame_after_their_hello_hold_little_and_are_not_listed(
        vesk_serve, phones, figures):
    serve = vesk_serve()
    phone, _ = pair(serve, phones, "Téléphone")
    pid = serve.proc.pid
    assert wait_until(lambda: host_send_queues(serve.port) == 0, 5)
    idle = rss_kib(pid)
    copies = []
    peak = [0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib(pid) - idle + host_send_queues(serve.port) // 1024)
            time.sleep(0.01)

    sampler = threading.Thread(target=sample, daemon=True)
    try:
        # 200 copies of the phone's Hello, welcomed "trusted" on its key, from
        # four addresses; each then sends its close frame and holds TCP.
        for i in range(200):
            peer = Peer(serve.port, source=hostile(i % 4))
            assert peer.upgraded()
            assert b'"status":"trusted"' in peer.hello(phone.public_key)
            copies.append(peer)
        for peer in copies:
            peer.sock.sendall(CLOSE_FRAME)
        sampler.start()
        text = "\x01" * MIB  # about 6 MiB escaped
        serve.command({"cmd": "broadcast", "text": text})
        assert phone.recv_clip(timeout=30)["text"] == text
        # Once the close bound has passed, only the phone's own connection is
        # listed (the copies that got room for the clip before their close
        # frame was read go when it passes too; room for a loaded machine).
        bound = serve.limit_s("close_bound_ms") + 3
        assert wait_until(lambda: connected_lists(serve)[-1] == [phone.fingerprint], bound), \
            len(connected_lists(serve)[-1])
        stop.set()
        sampler.join(5)
        queued_bound_kib = serve.limits["unproven_queued_bytes_max"] // 1024
        figures("places_copies_close_frame_after_hello", {
            "copies": 200, "peak_growth_kib": peak[0], "queued_bound_kib": queued_bound_kib})
        assert peak[0] < 2 * queued_bound_kib, (peak[0], queued_bound_kib)
        phone.ping(timeout=5)
    finally:
        stop.set()
        for peer in copies:
            peer.close()
