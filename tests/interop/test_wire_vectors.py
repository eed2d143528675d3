"""The core's key derivation, frames and envelopes against a second implementation.

The reference below is written from the protocol description alone (X25519,
HKDF-SHA256 with the phone's nonce first in the salt, ChaCha20-Poly1305 with a
4-zero-byte + big-endian counter nonce and "vesk/v1" as associated data, compact
JSON envelopes) on python3-cryptography, and is compared with what the C++ core
produces through tools/vesk-vectors.
"""

from __future__ import annotations

import base64
import json
import random
import subprocess
from pathlib import Path

import pytest
from vesk_host import require_binary
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

REPO = Path(__file__).resolve().parents[2]
AD = b"vesk/v1"
ENVELOPE_KEYS = ["t", "token", "name", "id", "text", "sensitive"]


# ---- the reference ----------------------------------------------------------------

def public_of(secret: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def derive(own_secret: bytes, peer_public: bytes, phone_nonce: bytes,
           desktop_nonce: bytes) -> tuple[bytes, bytes] | None:
    try:
        shared = X25519PrivateKey.from_private_bytes(own_secret).exchange(
            X25519PublicKey.from_public_bytes(peer_public))
    except ValueError:  # all-zero agreement with a low-order point
        return None
    salt = phone_nonce + desktop_nonce

    def expand(info: bytes) -> bytes:
        return HKDF(hashes.SHA256(), 32, salt, info).derive(shared)
    return expand(b"vesk/v1 c2s"), expand(b"vesk/v1 s2c")


def nonce(counter: int) -> bytes:
    return bytes(4) + counter.to_bytes(8, "big")


def seal(key: bytes, counter: int, plaintext: bytes) -> bytes:
    return nonce(counter) + ChaCha20Poly1305(key).encrypt(nonce(counter), plaintext, AD)


def open_frame(key: bytes, counter: int, frame: bytes) -> bytes | str:
    if len(frame) < 28:
        return "TooShort"
    if frame[:12] != nonce(counter):
        return "WrongNonce"
    try:
        return ChaCha20Poly1305(key).decrypt(frame[:12], frame[12:], AD)
    except InvalidTag:
        return "Forged"


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def envelope_text(obj: dict) -> str:
    """Compact JSON, keys in table order, standard escapes, UTF-8 as is."""
    ordered = {k: obj[k] for k in ENVELOPE_KEYS if k in obj}
    return json.dumps(ordered, ensure_ascii=False, separators=(",", ":"))


# ---- the C++ side -----------------------------------------------------------------

@pytest.fixture(scope="module")
def vectors_tool(build_dir) -> Path:
    return require_binary(build_dir, "tools/vesk-vectors")


@pytest.fixture(scope="module")
def vectors(vectors_tool: Path) -> dict:
    out = subprocess.run([str(vectors_tool)], check=True, capture_output=True, timeout=30)
    return {"text": out.stdout, "doc": json.loads(out.stdout)}


class Core:
    """tools/vesk-vectors serve: one request per line."""

    def __init__(self, tool: Path):
        self.proc = subprocess.Popen([str(tool), "serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def ask(self, *fields: str) -> list[str]:
        assert self.proc.stdin and self.proc.stdout
        self.proc.stdin.write(" ".join(fields) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().split()
        assert answer and answer[0] != "error", f"tool refused {fields[0]}: {answer}"
        return answer

    def close(self) -> None:
        assert self.proc.stdin
        self.proc.stdin.close()
        self.proc.wait(10)


@pytest.fixture(scope="module")
def core(vectors_tool: Path):
    c = Core(vectors_tool)
    yield c
    c.close()


def h(data: bytes) -> str:
    return data.hex() if data else "-"


def unh(text: str) -> bytes:
    return b"" if text == "-" else bytes.fromhex(text)


# ---- the published vectors --------------------------------------------------------

def test_published_vectors_are_what_the_core_prints(vectors):
    published = (REPO / "docs" / "protocol-vectors.json").read_bytes()
    assert published == vectors["text"], "docs/protocol-vectors.json is stale: regenerate it " \
        "with tools/vesk-vectors > docs/protocol-vectors.json"


def test_vector_cases_match_the_reference(vectors):
    cases = vectors["doc"]["cases"]
    assert len(cases) >= 2
    for case in cases:
        ds, ps = bytes.fromhex(case["desktop_secret"]), bytes.fromhex(case["phone_secret"])
        pn, dn = bytes.fromhex(case["phone_nonce"]), bytes.fromhex(case["desktop_nonce"])
        assert case["desktop_public"] == public_of(ds).hex()
        assert case["phone_public"] == public_of(ps).hex()

        c2s, s2c = derive(ds, public_of(ps), pn, dn)
        assert derive(ps, public_of(ds), pn, dn) == (c2s, s2c)
        assert (case["c2s"], case["s2c"]) == (c2s.hex(), s2c.hex()), case["name"]

        welcome = {"t": "welcome", "v": 1, "pk": b64(public_of(ds)), "n": b64(dn),
                   "status": "pairing"}
        assert case["welcome"] == json.dumps(welcome, separators=(",", ":"))
        hello = json.loads(case["hello"])
        assert (hello["pk"], hello["n"]) == (b64(public_of(ps)), b64(pn))

        keys = {"c2s": c2s, "s2c": s2c}
        seen_types = []
        for f in case["frames"]:
            key, counter = keys[f["direction"]], f["counter"]
            envelope = f["envelope"].encode()
            frame = bytes.fromhex(f["frame"])
            assert open_frame(key, counter, frame) == envelope
            assert seal(key, counter, envelope) == frame
            # The envelope is already in the canonical written form.
            parsed = json.loads(envelope)
            assert envelope_text(parsed).encode() == envelope
            assert list(parsed) == [k for k in ENVELOPE_KEYS if k in parsed]
            if parsed["t"] == "clip":
                assert isinstance(parsed["sensitive"], bool)
            seen_types.append(parsed["t"])
        assert seen_types == ["pair", "paired", "clip", "ping"]


# ---- random inputs through the serve mode ------------------------------------------

LOW_ORDER_POINTS = [
    bytes(32),
    (1).to_bytes(32, "little"),
    bytes.fromhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
    bytes.fromhex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
    bytes.fromhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
]


def test_derivation_agrees_on_random_inputs_and_refuses_low_order(core):
    rng = random.Random(7748)
    for _ in range(40):
        own, peer_secret = rng.randbytes(32), rng.randbytes(32)
        pn, dn = rng.randbytes(16), rng.randbytes(16)
        expected = derive(own, public_of(peer_secret), pn, dn)
        answer = core.ask("derive", own.hex(), public_of(peer_secret).hex(), pn.hex(), dn.hex())
        assert answer == [expected[0].hex(), expected[1].hex()]
    for point in LOW_ORDER_POINTS:
        assert derive(rng.randbytes(32), point, bytes(16), bytes(16)) is None
        assert core.ask("derive", rng.randbytes(32).hex(), point.hex(), "00" * 16,
                        "00" * 16) == ["refused"]


def test_frames_cross_both_ways(core):
    rng = random.Random(8439)
    for size in [0, 1, 15, 16, 17, 63, 64, 65, 1000, 70000]:
        key, counter = rng.randbytes(32), rng.randrange(0, 300)
        plaintext = rng.randbytes(size)
        # Reference seals, the core opens.
        assert core.ask("open", key.hex(), str(counter), seal(key, counter, plaintext).hex()) \
            == ["ok", h(plaintext)]
        # The core seals, the reference opens.
        frame = unh(core.ask("seal", key.hex(), str(counter), h(plaintext))[0])
        assert open_frame(key, counter, frame) == plaintext


def test_core_refuses_what_the_reference_refuses(core):
    rng = random.Random(28)
    key = rng.randbytes(32)
    good = seal(key, 5, b"payload")
    cases = {
        "short": good[:27],
        "empty": b"",
        "next counter": seal(key, 6, b"payload"),
        "previous counter": seal(key, 4, b"payload"),
        "high nonce bytes": b"\x01" + good[1:],
        "flipped ciphertext": good[:12] + bytes([good[12] ^ 1]) + good[13:],
        "flipped tag": good[:-1] + bytes([good[-1] ^ 0x80]),
        "other key": seal(rng.randbytes(32), 5, b"payload"),
        "no associated data": nonce(5) + ChaCha20Poly1305(key).encrypt(nonce(5), b"payload", b""),
        "bare tag, right nonce": nonce(5) + bytes(16),
    }
    for name, frame in cases.items():
        expected = open_frame(key, 5, frame)
        assert isinstance(expected, str), name
        assert core.ask("open", key.hex(), "5", h(frame)) == [expected], name


def random_text(rng: random.Random, n: int) -> str:
    alphabet = ["a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x00", "\x1f", "\x7f", "é", "€",
                "\U0001f600", "\u2028", "{", "}"]
    return "".join(rng.choice(alphabet) for _ in range(n))


def test_envelopes_read_and_write_like_the_reference(core):
    rng = random.Random(8259)
    for i in range(60):
        kind = ["pair", "paired", "clip", "ping", "pong"][i % 5]
        obj: dict = {"t": kind}
        if kind == "pair":
            obj["token"] = b64(rng.randbytes(rng.randrange(0, 40)))
        elif kind == "paired":
            obj["name"] = random_text(rng, rng.randrange(0, 30))
        elif kind == "clip":
            obj["id"] = random_text(rng, 8)
            obj["text"] = random_text(rng, rng.randrange(0, 200))
            obj["sensitive"] = bool(i % 2)
        # Sent in an arbitrary order, spaced, with foreign keys and ASCII escapes:
        # the core must write it back canonically.
        sent = dict(obj, extra={"t": [1, 2.5, None]}, **{"x-y": "z"})
        items = list(sent.items())
        rng.shuffle(items)
        sent_text = json.dumps(dict(items), ensure_ascii=bool(i % 3), indent=i % 2 or None)
        answer = core.ask("envelope", sent_text.encode().hex())
        assert answer[0] == "ok", sent_text
        expected = dict(obj)
        if kind == "clip":
            expected.setdefault("sensitive", False)
        assert unh(answer[1]).decode() == envelope_text(expected), sent_text


def test_invalid_envelopes_are_refused(core):
    refused = [
        b'{"t":"Ping"}', b'{"t":"ping","t":"ping"}', b'{"t":"clip","text":"x"}',
        b'{"t":"pair","token":"AA=="}', b'{"t":"ping"} x', b'{"t":"p\xffng"}',
        b'{"t":"clip","id":"a","text":"b","sensitive":"false"}', b"[]",
    ]
    for text in refused:
        assert core.ask("envelope", text.hex()) == ["invalid"], text


def test_hello_defaults_and_versions(core):
    pk, n = b64(bytes(range(32))), b64(bytes(16))
    minimal = json.dumps({"pk": pk, "n": n, "name": "Pixel"}).encode()
    assert core.ask("hello", minimal.hex()) == \
        ["ok", b"hello".hex(), "1", pk.encode().hex(), n.encode().hex(), b"Pixel".hex()]
    for v, ok in [("0", True), ("4294967295", True), ("4294967296", False), ("-1", False),
                  ("1.0", False), ("1e0", False)]:
        text = ('{"v":%s,"pk":"%s","n":"%s","name":"P"}' % (v, pk, n)).encode()
        answer = core.ask("hello", text.hex())
        assert (answer[0] == "ok") == ok, v
        if ok:
            assert answer[2] == v
