"""The bound on what is held for unproven connections judges what cannot be
forged, the address: each address gets its share before any other loses,
and within an address its own connections make room. Phones that only
listen (a Hello, then no frame: they never prove their key, as the protocol
allows) keep their connection and get every clip whole, in order, whatever
copies of their Hello other hosts hold; copies that stop reading hold little.
Phones connect from 127.0.0.1 and 127.0.3.x, copies from 127.0.0.2 and up.
"""

from __future__ import annotations

import threading
import time

import pytest

from reliability_support import Listener, pair, rss_kib
from test_hostile_peers import Peer, descriptors, host_send_queues, hostile, wait_until  # noqa: F401

MIB = 1 << 20


def listeners_of(serve, phones, sources: list[str], rcvbuf=None) -> list[Listener]:
    """A paired phone per source address, each connected as a listener only."""
    out = []
    for i, source in enumerate(sources):
        phone, _ = pair(serve, phones, f"Écoute {i}")
        phone.close()
        out.append(Listener(serve.port, phone.secret, phone.desktop_public_key,
                            source=source, rcvbuf=rcvbuf).start())
    return out


def got_all(listeners: list[Listener], texts: list[str], timeout: float = 60) -> bool:
    return wait_until(lambda: all(len(l.clips) >= len(texts) or l.ended.is_set()
                                  for l in listeners), timeout)


@pytest.mark.parametrize("copies", [3, 4])
def test_copies_of_a_listening_phone_from_other_addresses_never_cost_it_a_clip(
        vesk_serve, phones, figures, copies):
    serve = vesk_serve()
    phone, _ = pair(serve, phones, "Écoute")
    phone.close()
    listener = Listener(serve.port, phone.secret, phone.desktop_public_key).start()
    held = []
    try:
        # Copies of its Hello, welcomed "trusted" on its key, with 16 MiB
        # receive buffers, reading nothing after their welcome.
        for i in range(copies):
            peer = Peer(serve.port, source=hostile(i), rcvbuf=16 * MIB)
            assert peer.upgraded()
            assert b'"status":"trusted"' in peer.hello(phone.public_key)
            held.append(peer)
        text = "\x01" * MIB  # about 6 MiB escaped
        serve.command({"cmd": "broadcast", "text": text})
        assert got_all([listener], [text])
        figures(f"shares_listener_with_{copies}_copies",
                {"clips_received": len(listener.clips), "dropped": listener.ended.is_set()})
        assert listener.clips == [text]
        assert not listener.ended.is_set()
    finally:
        for peer in held:
            peer.close()
        listener.close()


def test_listening_phones_from_four_addresses_all_get_three_large_clips_in_order(
        vesk_serve, phones, figures):
    serve = vesk_serve()
    listeners = listeners_of(serve, phones, ["127.0.0.1"] + [f"127.0.3.{i}" for i in (1, 2, 3)])
    try:
        texts = [chr(c) * MIB for c in (1, 2, 3)]  # 6 MiB each, escaped
        for text in texts:
            serve.command({"cmd": "broadcast", "text": text})
        assert got_all(listeners, texts)
        figures("shares_four_listeners_three_clips",
                {"clips_received": [len(l.clips) for l in listeners]})
        for listener in listeners:
            assert listener.clips == texts, [len(c) for c in listener.clips]
            assert not listener.ended.is_set()
    finally:
        for listener in listeners:
            listener.close()


def test_twenty_four_listening_phones_behind_one_address_all_get_the_clip(
        vesk_serve, phones, figures):
    serve = vesk_serve()
    listeners = listeners_of(serve, phones, ["127.0.3.9"] * 24)
    try:
        text = "a" * MIB
        serve.command({"cmd": "broadcast", "text": text})
        assert got_all(listeners, [text])
        figures("shares_listeners_behind_one_address",
                {"listeners": 24, "got_it": sum(l.clips == [text] for l in listeners)})
        assert all(l.clips == [text] for l in listeners), [len(l.clips) for l in listeners]
        assert not any(l.ended.is_set() for l in listeners)
    finally:
        for listener in listeners:
            listener.close()


def test_unproven_copies_from_one_address_that_stop_reading_hold_little(
        vesk_serve, phones, figures):
    serve = vesk_serve()
    phone, _ = pair(serve, phones, "Victime")
    phone.ping()  # proven: what is queued for it is not the copies' bound
    pid = serve.proc.pid
    bound_kib = serve.limits["unproven_queued_bytes_max"] // 1024
    assert wait_until(lambda: host_send_queues(serve.port) == 0, 5)
    copies = []
    peak = [0, 0, 0, 0]  # RSS + kernel queues growth (KiB), the host's count (bytes), RSS, kernel
    stop = threading.Event()
    try:
        for _ in range(32):
            peer = Peer(serve.port, source=hostile(), rcvbuf=4096)
            assert peer.upgraded()
            assert b'"status":"trusted"' in peer.hello(phone.public_key)
            copies.append(peer)
        idle = rss_kib(pid)

        def sample():
            while not stop.is_set():
                rss, kernel = rss_kib(pid) - idle, host_send_queues(serve.port) // 1024
                peak[0] = max(peak[0], rss + kernel)
                peak[2], peak[3] = max(peak[2], rss), max(peak[3], kernel)
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        for i in range(12):
            text = chr(0x41 + i) * MIB
            serve.command({"cmd": "broadcast", "text": text})
            assert phone.recv_clip(timeout=30)["text"] == text
        serve.command({"cmd": "held"})
        held = serve.wait_for("held")
        peak[1] = held["unproven_peak_bytes"]
        stop.set()
        sampler.join(5)
        figures("shares_copies_one_address_not_reading", {
            "copies": 32, "clips_of_1_mib": 12, "peak_growth_kib": peak[0],
            "host_count_peak_kib": peak[1] // 1024, "bound_kib": bound_kib,
            "peak_rss_growth_kib": peak[2], "peak_kernel_kib": peak[3],
            "copies_left": sum(not c.dropped() for c in copies)})
        # The host's own count of what it holds for them (the kernel's queues
        # included) is within the bound, give or take one sealed copy: a
        # fresh copy counts once until its queue is counted. Memory and the
        # kernel's queues, as the system sees them, stay under a ceiling that
        # holds on any core count: the count, and as much again for what it
        # does not see (the broadcast each copy has taken while it waits for
        # room, the heap that freed copies leave), and room.
        assert peak[1] <= bound_kib * 1024 + serve.limits["phone_message_max"], (peak[1], bound_kib)
        assert peak[0] < 3 * bound_kib, (peak[0], bound_kib)
        phone.ping(timeout=5)
    finally:
        stop.set()
        for peer in copies:
            peer.close()
