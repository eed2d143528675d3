"""Admission by address: what a host on the LAN can no longer do to a phone on
another address, and what a phone written from the protocol alone may do.

- a replay storm of a paired phone's Hello (it travels in clear) from another
  address never closes the phone's own connections;
- a phone may hold several connections from its address (a listener that
  never sends a frame beside a sender), and "connected" lists it once per
  connection;
- a listening phone that reads slowly gets every large clip, in order;
- a copy of a pairing Hello that lands while the phone's Pair is answered
  never replaces the phone that just paired.

Phones connect from 127.0.0.1, the other host from 127.0.0.2 and up.
"""

from __future__ import annotations

import os
import socket
import threading
import time

import phone as P
from reliability_support import LOOPBACK, Listener, masked_frame, pair
from test_hostile_peers import OP_TEXT, hostile, upgrade_request, wait_until

MIB = 1 << 20


class HelloStorm:
    """Another host replays a phone's Hello as fast as it can: each copy is
    an upgrade request and the Hello in one write; the newest few hundred
    sockets are kept open, unread."""

    def __init__(self, port: int, public_key: bytes, source: str):
        self.port, self.public_key, self.source = port, public_key, source
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True, name="hello-storm")

    def _run(self) -> None:
        held: list[socket.socket] = []
        while not self._stop.is_set():
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind((self.source, 0))
                s.settimeout(1)
                s.connect((LOOPBACK, self.port))
                hello = P.hello_json(self.public_key, os.urandom(16), "Copie").encode()
                s.sendall(upgrade_request(self.port) + masked_frame(OP_TEXT, hello, b"\0\0\0\0"))
                held.append(s)
                self.sent += 1
            except OSError:
                pass
            while len(held) > 300:
                held.pop(0).close()
            time.sleep(0.001)
        for s in held:
            s.close()

    def __enter__(self) -> "HelloStorm":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join(10)


def test_a_replay_storm_from_another_address_never_closes_the_phone(vesk_serve, phones, figures):
    serve = vesk_serve()
    victim, _ = pair(serve, phones, "Victime")
    # A second connection of the phone that proved its key before the storm.
    kept = phones(secret=victim.secret, name=victim.name)
    kept.connect(LOOPBACK, serve.port, victim.desktop_public_key)
    kept.ping()
    victim.close()
    served, failures = 0, []
    start = time.monotonic()
    with HelloStorm(serve.port, victim.public_key, hostile()) as storm:
        assert wait_until(lambda: storm.sent >= 100, 10)
        # The phone from its own address: connect, Ping, close, ten times.
        for _ in range(10):
            try:
                assert victim.connect(LOOPBACK, serve.port, victim.desktop_public_key) == "trusted"
                victim.ping(timeout=5)
                served += 1
            except Exception as e:  # counted: a closed or silent connection
                failures.append(repr(e)[:200])
            victim.close()
        rate = storm.sent / (time.monotonic() - start)
        # The proven connection outlived the storm.
        kept.ping(timeout=5)
    figures("admission_replay_storm", {"copies_sent": storm.sent,
                                       "copies_per_s": round(rate), "phone_served": served})
    assert served == 10, failures
    assert rate > 100, rate  # it was a storm


def test_a_listener_and_a_sender_from_one_address_both_stay(vesk_serve, phones):
    serve = vesk_serve()
    first, _ = pair(serve, phones, "Pixel")
    first.close()
    # A listening connection: Hello, then no frame at all, as phones may.
    listener = phones(secret=first.secret, name=first.name)
    assert listener.connect(LOOPBACK, serve.port, first.desktop_public_key) == "trusted"
    serve.wait_for("connected", where=lambda e: len(e["devices"]) == 1)
    # Then a second connection from the same address that sends a clip.
    sender = phones(secret=first.secret, name=first.name)
    assert sender.connect(LOOPBACK, serve.port, first.desktop_public_key) == "trusted"
    # Listed once per connection.
    serve.wait_for("connected", where=lambda e: [d["fingerprint"] for d in e["devices"]]
                   == [first.fingerprint] * 2)
    sender.send_clip("du téléphone")
    assert serve.wait_for("clip")["text"] == "du téléphone"
    serve.command({"cmd": "broadcast", "text": "à tous"})
    assert sender.recv_clip()["text"] == "à tous"
    assert listener.recv_clip()["text"] == "à tous"
    # Nobody was closed meanwhile: the last Connected still lists both.
    assert [d["fingerprint"] for d in serve.events_named("connected")[-1]["devices"]] \
        == [first.fingerprint] * 2


def slow_listener(port: int, secret: bytes, desktop_public_key: bytes) -> Listener:
    """A listening phone on a slow link: a 64 KiB receive buffer set before
    connecting, and about 1 MiB read per second."""
    listener = Listener(port, secret, desktop_public_key, rcvbuf=65536)
    listener.pace = lambda n: time.sleep(n / MIB)
    return listener


def test_a_slow_listening_phone_gets_three_large_clips_in_order(vesk_serve, phones, figures):
    serve = vesk_serve()
    phone, _ = pair(serve, phones, "Lent")
    phone.close()
    listener = slow_listener(serve.port, phone.secret, phone.desktop_public_key)
    try:
        serve.wait_for("connected", where=lambda e: len(e["devices"]) == 1)
        # 1 MiB of control characters each: every byte escapes to six.
        texts = [chr(c) * MIB for c in (1, 2, 3)]
        start = time.monotonic()
        for text in texts:
            serve.command({"cmd": "broadcast", "text": text})
        for text in texts:
            clip = listener.clip()
            assert clip["t"] == "clip" and clip["text"] == text, clip["text"][:10]
        figures("admission_slow_listener", {"clips": 3, "escaped_mib": 18,
                                            "seconds": round(time.monotonic() - start, 1)})
    finally:
        listener.close()


def test_a_copy_of_the_pairing_hello_never_replaces_the_phone_that_paired(vesk_serve, phones):
    serve = vesk_serve()
    bystander, _ = pair(serve, phones, "Témoin")
    for round_ in range(10):
        link = P.PairingLink.parse(serve.begin_pairing())
        phone = phones(name=f"Nouveau {round_}")
        # Copies of this phone's Hello from another host, before, during and
        # after its Pair is answered.
        with HelloStorm(serve.port, phone.public_key, hostile(round_)) as storm:
            assert wait_until(lambda: storm.sent >= 20, 10)
            phone.pair(link)
            serve.wait_for("paired", where=lambda e: e["fingerprint"] == phone.fingerprint)
            assert wait_until(lambda: storm.sent >= 150, 10)
            # Still its connection: never closed, and it answers.
            phone.ping(timeout=5)
        phone.ping(timeout=5)
        phone.close()
    bystander.ping()
