"""The test phone's own rules: a phone that framed or parsed wrongly would make
the interop suite prove nothing, so its link reader and cipher are checked here
against the protocol's fixed facts, without any desktop."""

from __future__ import annotations

import os

import pytest

import phone as P

KEY = P.b64_encode(bytes(range(32)))
TOKEN = P.b64_encode(bytes(32))


def test_link_fields():
    link = P.PairingLink.parse(
        f"vesk://pair?v=1&pk={KEY}&t={TOKEN}&n=Bureau%20de%20L%C3%A9a&h=&p=47823")
    assert (link.public_key, link.token, link.name, link.hosts, link.port) == \
        (bytes(range(32)), bytes(32), "Bureau de Léa", [], 47823)
    two = P.PairingLink.parse(f"vesk://pair?v=1&pk={KEY}&t={TOKEN}&n=x&h=10.0.0.2,127.0.0.1&p=1")
    assert two.hosts == ["10.0.0.2", "127.0.0.1"]


@pytest.mark.parametrize("link", [
    f"http://pair?v=1&pk={KEY}&t={TOKEN}&n=x&h=&p=1",
    f"vesk://pair?v=2&pk={KEY}&t={TOKEN}&n=x&h=&p=1",
    f"vesk://pair?v=1&pk={P.b64_encode(bytes(31))}&t={TOKEN}&n=x&h=&p=1",
    f"vesk://pair?v=1&pk={KEY}=&t={TOKEN}&n=x&h=&p=1",
    f"vesk://pair?v=1&pk={KEY}&t={TOKEN}&n=x&h=",
    f"vesk://pair?v=1&pk={KEY}&t={TOKEN}&n=x&h=&p=0",
    f"vesk://pair?v=1&pk={KEY}&t={TOKEN}&n=x&h=&p=65536",
    f"vesk://pair?v=1&pk={KEY}&t={TOKEN}&n=x&h=&p=047823",
    f"vesk://pair?v=1&pk={KEY}&t={TOKEN}&n=%FF&h=&p=1",
    f"vesk://pair?v=1&v=1&pk={KEY}&t={TOKEN}&n=x&h=&p=1",
])
def test_bad_links_are_refused(link):
    with pytest.raises(P.LinkError):
        P.PairingLink.parse(link)


def test_base64url_is_strict():
    assert P.b64_encode(bytes(32)) == "A" * 43
    assert P.b64_decode("") == b""
    for bad in ["A" * 43 + "=", "AB", "A", "AA AA", "AA+/", "AA=="]:
        with pytest.raises(ValueError):
            P.b64_decode(bad)


def test_frames_carry_the_counter_and_refuse_replays_and_forgeries():
    keys = P.ChannelKeys(c2s=os.urandom(32), s2c=os.urandom(32))
    sender, receiver = P.CipherState(keys.c2s), P.CipherState(keys.c2s)
    first, second = sender.seal(b""), sender.seal(b"x")
    assert len(first) == 28 and first[:12] == bytes(12)
    assert second[:12] == bytes(11) + b"\x01"
    assert receiver.open(first) == b""

    def refusal(frame, state):
        with pytest.raises(P.OpenError) as e:
            state.open(frame)
        return e.value.kind

    assert refusal(first, receiver) == "wrong_nonce"
    assert refusal(second[:27], receiver) == "too_short"
    assert refusal(second[:-1] + bytes([second[-1] ^ 1]), receiver) == "forged"
    assert receiver.open(second) == b"x"    # a refusal leaves the counter alone
    assert refusal(P.CipherState(keys.s2c).seal(b"x"), P.CipherState(keys.c2s)) == "forged"


def test_hkdf_matches_rfc5869():
    okm = P.hkdf_sha256(bytes.fromhex("000102030405060708090a0b0c"), bytes([0x0b] * 22),
                        bytes.fromhex("f0f1f2f3f4f5f6f7f8f9"), 42)
    assert okm.hex() == ("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                         "34007208d5b887185865")
