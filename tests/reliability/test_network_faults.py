"""Bad input from the network against the headless host: each fault gets the
answer the protocol gives it, and a phone paired beforehand (the bystander)
notices nothing: it still pings, receives broadcasts, and the host still
pairs new phones.
"""

from __future__ import annotations

import json
import os
import random
import socket
import time
from pathlib import Path

import pytest
import websockets.exceptions

import phone as P
from reliability_support import LOOPBACK, pair

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING = 0x0, 0x1, 0x2, 0x8, 0x9
MIB = 1 << 20


@pytest.fixture
def host(vesk_serve, phones):
    """A host with one paired phone that every test expects to stay unharmed."""
    serve = vesk_serve()
    bystander, _ = pair(serve, phones, "Témoin")
    return serve, bystander


def assert_unharmed(serve, bystander, phones, clips_before: int = 0):
    bystander.ping()
    serve.command({"cmd": "broadcast", "text": "toujours là"})
    assert bystander.recv_clip()["text"] == "toujours là"
    assert len(serve.events_named("clip")) == clips_before
    pair(serve, phones, "Après")


def hello_text(public_key: bytes, name: str = "Pirate") -> str:
    return P.hello_json(public_key, os.urandom(16), name)


@pytest.mark.parametrize("case, code", [("valid_1mib_name", 1009), ("garbage_1mib", 1009),
                                        ("name_of_1026_bytes", 4400)])
def test_oversized_hello(host, phones, case, code):
    serve, bystander = host
    serve.begin_pairing()
    phone = phones()
    phone.open(LOOPBACK, serve.port)
    if case == "valid_1mib_name":
        # Well-formed but far past what a Hello can be: refused on its size.
        text = hello_text(os.urandom(32), "é" * (MIB // 2))
    elif case == "garbage_1mib":
        text = "{" + " " * MIB
    else:
        # Small enough to be read, but the name is past its limit.
        text = hello_text(os.urandom(32), "é" * 513)
    try:
        phone.send_text(text)
    except P.PhoneClosed as closed:
        # The size is refused from the frame header: the close may come back
        # while the rest of the frame is still being sent.
        assert closed.code == code
    else:
        assert phone.expect_close() == code
    assert_unharmed(serve, bystander, phones)


def test_fragmented_hello_is_one_message(host, phones):
    serve, bystander = host
    link = P.PairingLink.parse(serve.begin_pairing())
    phone = phones(name="Fragments")
    inner = phone.phone

    async def fragmented(text: str) -> None:
        # Eleven continuation frames; the WebSocket layer reassembles them.
        step = max(1, len(text) // 11)
        await inner.ws.send(text[i:i + step] for i in range(0, len(text), step))

    inner.send_text = fragmented
    assert phone.pair(link) == link.name
    serve.wait_for("paired", where=lambda e: e["name"] == "Fragments")
    phone.ping()
    assert_unharmed(serve, bystander, phones)


def test_raw_frame_faults(host, raw_ws, phones):
    serve, bystander = host
    key = P.public_key_of(os.urandom(32))
    serve.begin_pairing()

    # Invalid UTF-8 in a text frame: the WebSocket layer fails the read
    # (close 1007) before the protocol sees it.
    ws = raw_ws(serve.port)
    ws.send(OP_TEXT, hello_text(key).encode()[:-2] + b'\xff"}')
    assert ws.close_code() == 1007

    # A Hello split over fragments with a ping between them is welcomed.
    ws = raw_ws(serve.port)
    text = hello_text(key).encode()
    ws.send(OP_TEXT, text[:7], fin=False)
    ws.send(OP_PING, b"entre")
    ws.send(OP_CONT, text[7:20], fin=False)
    ws.send(OP_CONT, text[20:])
    frames = [ws.recv(), ws.recv()]
    assert frames[0] == (0xA, b"entre")
    assert frames[1][0] == OP_TEXT and json.loads(frames[1][1])["status"] == "pairing"

    # Binary before the Hello: protocol error.
    ws = raw_ws(serve.port)
    ws.send(OP_BINARY, os.urandom(40))
    assert ws.close_code() == 4400

    assert_unharmed(serve, bystander, phones)


def test_ten_thousand_frames_after_authentication(host, phones, figures):
    serve, bystander = host
    phone, _ = pair(serve, phones, "Bavard")
    rng = random.Random(7)
    clips = []

    async def flood():
        # Well-sealed frames of every kind the phone may send, without waiting
        # for answers: clips (any text, either flag), pings and pongs.
        pings = 0
        for i in range(10_000):
            kind = rng.random()
            if kind < 0.6:
                text = "".join(chr(rng.choice([rng.randrange(0x20, 0x7F), rng.randrange(0xA0, 0xD7FF)]))
                               for _ in range(rng.randrange(0, 64)))
                clips.append(text)
                message = {"t": "clip", "id": f"c{i}", "text": text, "sensitive": rng.random() < 0.2}
            elif kind < 0.8:
                message = {"t": "ping"}
                pings += 1
            else:
                message = {"t": "pong"}
            await phone.phone.send_binary(phone.phone.seal(message))
        return pings

    start = time.monotonic()
    pings = phone._call(flood)
    for _ in range(pings):
        assert phone.recv().message == {"t": "pong"}
    got = [serve.wait_for("clip")["text"] for _ in clips]
    figures("flood_10000_sealed_frames_s", round(time.monotonic() - start, 2))
    assert got == clips

    # Then 10,000 frames of random bytes, pipelined: the first one closes the
    # connection with 4400 and the rest change nothing.
    async def garbage():
        for _ in range(10_000):
            data = os.urandom(rng.randrange(0, 200))
            await phone.phone.ws.write_frame(True, OP_BINARY, data)

    try:
        phone._call(garbage)
    except (websockets.exceptions.ConnectionClosed, ConnectionError):
        pass  # the desktop may close before the last frames are written
    assert (phone.expect_close(), phone.close_reason) == (4400, "")
    assert_unharmed(serve, bystander, phones, clips_before=len(clips))


def test_replay_of_a_captured_session_is_refused(host, phones, raw_ws):
    serve, bystander = host
    link = P.PairingLink.parse(serve.begin_pairing())
    phone = phones(name="Capturé")
    inner = phone.phone
    captured: list[tuple[int, bytes]] = []
    send_text, send_binary = inner.send_text, inner.send_binary

    async def record_text(text: str) -> None:
        captured.append((OP_TEXT, text.encode()))
        await send_text(text)

    async def record_binary(data: bytes) -> None:
        captured.append((OP_BINARY, data))
        await send_binary(data)

    inner.send_text, inner.send_binary = record_text, record_binary
    phone.pair(link)
    phone.send_clip("mot de passe du wifi")
    phone.ping()
    serve.wait_for("clip")
    phone.close()
    assert [op for op, _ in captured] == [OP_TEXT, OP_BINARY, OP_BINARY, OP_BINARY]

    # The same Hello (same key, same nonce) is welcomed as trusted, but the
    # desktop's fresh nonce gives new keys, so the first replayed frame (the
    # captured Pair) cannot be opened.
    ws = raw_ws(serve.port)
    for op, data in captured:
        ws.send(op, data)
    opcode, welcome = ws.recv()
    assert opcode == OP_TEXT and json.loads(welcome)["status"] == "trusted"
    assert ws.close_code() == 4400
    assert len(serve.events_named("clip")) == 1
    assert_unharmed(serve, bystander, phones, clips_before=1)


def test_connection_ends_after_close_when_the_phone_has_gone(host, phones):
    serve, bystander = host
    # Upgrade, ping, pong, a text frame that is no Hello, more frames, then EOF.
    data = (Path(__file__).parent / "data" / "close-4400-then-eof.bin").read_bytes()
    sock = socket.create_connection((LOOPBACK, serve.port), timeout=5)
    try:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    except socket.timeout:
        pytest.fail(f"the desktop kept the connection open after {received[-4:]!r}")
    finally:
        sock.close()
    assert received.endswith(b"\x88\x02\x11\x30")  # close frame, code 4400
    assert_unharmed(serve, bystander, phones)
