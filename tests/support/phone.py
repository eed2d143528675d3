#!/usr/bin/python3
"""An independent phone for testing the Vesk desktop over the network.

Written from the wire protocol alone (Hello/Welcome in clear text, then sealed
JSON envelopes in binary frames), so that it checks the desktop rather than
mirroring it. Three ways to use it:

* ``Phone``: asyncio API (``await phone.pair(link)``, ``await phone.recv_clip()``).
* ``SyncPhone``: the same methods, blocking, with the event loop on a private
  thread; handy in plain pytest functions and when several phones are driven
  by one test.
* command line: ``phone.py pair LINK --state FILE``, ``listen``, ``send TEXT``,
  ``ping``; one JSON object per line on stdout, so other processes can drive it.

Raw helpers (``send_text``, ``send_binary``, ``seal``, ``expect_close``) let
refusal tests put arbitrary frames on the wire.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import re
import sys
import threading
import time
import urllib.parse
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional

import websockets
import websockets.exceptions
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.exceptions import InvalidTag

PROTOCOL_VERSION = 1
ASSOCIATED_DATA = b"vesk/v1"
INFO_C2S = b"vesk/v1 c2s"
INFO_S2C = b"vesk/v1 s2c"
FRAME_OVERHEAD = 12 + 16

CLOSE_PROTOCOL_ERROR = 4400
CLOSE_NOT_TRUSTED = 4403
CLOSE_VERSION = 4426

CLOSE_MEANINGS = {
    CLOSE_PROTOCOL_ERROR: "protocol error",
    CLOSE_NOT_TRUSTED: "pairing refused or phone not trusted",
    CLOSE_VERSION: "protocol version not supported",
}

DEFAULT_TIMEOUT = 10.0


# --------------------------------------------------------------------------
# Encodings


_B64URL = re.compile(r"[A-Za-z0-9_-]*")


def b64_encode(data: bytes) -> str:
    """Base64url without padding."""
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64_decode(text: str) -> bytes:
    """Strict Base64url without padding; raises ValueError on any deviation."""
    if not _B64URL.fullmatch(text) or len(text) % 4 == 1:
        raise ValueError(f"not unpadded Base64url: {text!r}")
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    # Leftover bits in the last character must be zero: re-encoding catches it.
    if b64_encode(data) != text:
        raise ValueError(f"non-canonical Base64url: {text!r}")
    return data


def fingerprint(public_key: bytes) -> str:
    return hashlib.sha256(public_key).hexdigest()[:16]


def compact_json(obj: Any) -> str:
    """The desktop's JSON form: no spaces, UTF-8 as is, short escapes."""
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


# --------------------------------------------------------------------------
# Channel cipher


def hkdf_sha256(salt: bytes, ikm: bytes, info: bytes, length: int = 32) -> bytes:
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def public_key_of(secret: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw
    )


@dataclass
class ChannelKeys:
    c2s: bytes
    s2c: bytes


def derive_keys(phone_secret: bytes, desktop_public: bytes, phone_nonce: bytes,
                desktop_nonce: bytes) -> ChannelKeys:
    """The phone's half of the key agreement (the desktop does the mirror image)."""
    shared = X25519PrivateKey.from_private_bytes(phone_secret).exchange(
        X25519PublicKey.from_public_bytes(desktop_public))
    salt = phone_nonce + desktop_nonce
    return ChannelKeys(c2s=hkdf_sha256(salt, shared, INFO_C2S),
                       s2c=hkdf_sha256(salt, shared, INFO_S2C))


class OpenError(Exception):
    """A received frame that does not open: kind is too_short, wrong_nonce or forged."""

    def __init__(self, kind: str):
        super().__init__(kind)
        self.kind = kind


def frame_nonce(counter: int) -> bytes:
    return b"\0\0\0\0" + counter.to_bytes(8, "big")


class CipherState:
    """One direction of one connection: a key and the next message counter."""

    def __init__(self, key: bytes, counter: int = 0):
        self.key = key
        self.counter = counter
        self._aead = ChaCha20Poly1305(key)

    def seal(self, plaintext: bytes) -> bytes:
        nonce = frame_nonce(self.counter)
        frame = nonce + self._aead.encrypt(nonce, plaintext, ASSOCIATED_DATA)
        self.counter += 1
        return frame

    def open(self, frame: bytes) -> bytes:
        if len(frame) < FRAME_OVERHEAD:
            raise OpenError("too_short")
        if frame[:12] != frame_nonce(self.counter):
            raise OpenError("wrong_nonce")
        try:
            plaintext = self._aead.decrypt(frame[:12], frame[12:], ASSOCIATED_DATA)
        except InvalidTag:
            raise OpenError("forged") from None
        self.counter += 1
        return plaintext


# --------------------------------------------------------------------------
# Pairing link


class LinkError(ValueError):
    pass


@dataclass
class PairingLink:
    version: int
    public_key: bytes
    token: bytes
    name: str
    hosts: list[str]
    port: int

    @classmethod
    def parse(cls, link: str) -> "PairingLink":
        link = link.strip()
        prefix = "vesk://pair?"
        if not link.startswith(prefix):
            raise LinkError(f"not a pairing link: {link[:40]!r}")
        params: dict[str, str] = {}
        for part in link[len(prefix):].split("&"):
            key, sep, value = part.partition("=")
            if not sep:
                raise LinkError(f"parameter without '=': {part!r}")
            if key in params:
                raise LinkError(f"repeated parameter {key!r}")
            params[key] = value
        missing = [k for k in ("v", "pk", "t", "n", "h", "p") if k not in params]
        if missing:
            raise LinkError(f"missing parameters: {', '.join(missing)}")
        if not params["v"].isdigit():
            raise LinkError(f"bad version {params['v']!r}")
        version = int(params["v"])
        if version != PROTOCOL_VERSION:
            raise LinkError(f"protocol version {version} not supported")
        try:
            public_key = b64_decode(params["pk"])
            token = b64_decode(params["t"])
        except ValueError as e:
            raise LinkError(str(e)) from None
        if len(public_key) != 32:
            raise LinkError("desktop key is not 32 bytes")
        try:
            name = urllib.parse.unquote(params["n"], errors="strict")
        except UnicodeDecodeError:
            raise LinkError("name is not UTF-8") from None
        hosts = [h for h in params["h"].split(",") if h]
        p = params["p"]
        if not p.isdigit() or (len(p) > 1 and p[0] == "0") or not 0 < int(p) < 65536:
            raise LinkError(f"bad port {p!r}")
        return cls(version, public_key, token, name, hosts, int(p))


# --------------------------------------------------------------------------
# The phone


class PhoneError(Exception):
    """The desktop did something a phone must not accept."""


class PhoneClosed(PhoneError):
    """The connection ended; code is the desktop's close code (1006: no close frame)."""

    def __init__(self, code: int, reason: str = ""):
        meaning = CLOSE_MEANINGS.get(code, "connection closed")
        super().__init__(f"{meaning} (close code {code})")
        self.code = code
        self.reason = reason


class PhoneUnreachable(PhoneError):
    """No host of the link accepted the connection."""


def hello_json(public_key: bytes, nonce: bytes, name: str, **overrides: Any) -> str:
    """The Hello text; an override of None drops that key."""
    hello: dict[str, Any] = {"t": "hello", "v": PROTOCOL_VERSION, "pk": b64_encode(public_key),
                             "n": b64_encode(nonce), "name": name}
    for key, value in overrides.items():
        if value is None:
            hello.pop(key, None)
        else:
            hello[key] = value
    return compact_json(hello)


@dataclass
class Received:
    """One opened frame: the plaintext bytes and the parsed envelope."""
    plaintext: bytes
    message: dict


class Phone:
    """One phone: a long-term key pair and at most one connection at a time."""

    def __init__(self, secret: Optional[bytes] = None, name: str = "Téléphone de test",
                 timeout: float = DEFAULT_TIMEOUT):
        self.secret = secret if secret is not None else os.urandom(32)
        self.public_key = public_key_of(self.secret)
        self.name = name
        self.timeout = timeout
        self.ws: Optional[websockets.WebSocketClientProtocol] = None
        self.welcome: Optional[dict] = None
        self.welcome_text: Optional[str] = None
        self.desktop_public_key: Optional[bytes] = None
        self.desktop_name: Optional[str] = None
        self.keys: Optional[ChannelKeys] = None
        self.sending: Optional[CipherState] = None
        self.receiving: Optional[CipherState] = None
        self.backlog: list[Received] = []
        self.last_received: Optional[Received] = None
        # Set when the desktop ends the connection (1006: no close frame).
        self.close_code: Optional[int] = None
        self.close_reason: Optional[str] = None

    @property
    def fingerprint(self) -> str:
        return fingerprint(self.public_key)

    # -- connection ---------------------------------------------------------

    async def open(self, host: str, port: int, path: str = "/") -> None:
        """Opens the WebSocket only; nothing is sent."""
        await self.close()
        self.welcome = self.welcome_text = None
        self.keys = self.sending = self.receiving = None
        self.backlog = []
        self.close_code = self.close_reason = None
        # No size limit and no keep-alive of our own: the desktop sets neither,
        # and a 1 MiB clip must pass.
        self.ws = await asyncio.wait_for(websockets.connect(
            f"ws://{host}:{port}{path}", max_size=None, max_queue=None, compression=None,
            ping_interval=None, close_timeout=2, open_timeout=self.timeout), self.timeout)

    async def hello(self, desktop_public_key: Optional[bytes], **overrides: Any) -> str:
        """Sends Hello, checks the Welcome and derives the channel keys.

        Returns the Welcome status. With desktop_public_key None the key is
        accepted as offered (only for tests that look at it themselves)."""
        nonce = os.urandom(16)
        await self.send_text(hello_json(self.public_key, nonce, self.name, **overrides))
        text = await self._recv_raw()
        if not isinstance(text, str):
            raise PhoneError("the desktop answered Hello with a binary message")
        try:
            welcome = json.loads(text)
        except ValueError:
            raise PhoneError(f"Welcome is not JSON: {text[:200]!r}") from None
        if not isinstance(welcome, dict) or welcome.get("t") != "welcome":
            raise PhoneError(f"not a Welcome: {text[:200]!r}")
        if welcome.get("v") != PROTOCOL_VERSION or type(welcome.get("v")) is not int:
            raise PhoneError(f"Welcome with version {welcome.get('v')!r}")
        try:
            desktop_pk = b64_decode(welcome.get("pk", ""))
            desktop_nonce = b64_decode(welcome.get("n", ""))
        except (ValueError, TypeError):
            raise PhoneError(f"Welcome with a bad key or nonce: {text[:200]!r}") from None
        if len(desktop_pk) != 32 or len(desktop_nonce) != 16:
            raise PhoneError("Welcome key or nonce of the wrong length")
        if welcome.get("status") not in ("trusted", "pairing"):
            raise PhoneError(f"Welcome with status {welcome.get('status')!r}")
        # The phone's half of the trust: the desktop must be the one we know.
        if desktop_public_key is not None and desktop_pk != desktop_public_key:
            await self.close()
            raise PhoneError("the desktop's key differs from the expected one; refusing it")
        self.welcome, self.welcome_text = welcome, text
        self.desktop_public_key = desktop_pk
        self.keys = derive_keys(self.secret, desktop_pk, nonce, desktop_nonce)
        self.sending = CipherState(self.keys.c2s)
        self.receiving = CipherState(self.keys.s2c)
        return welcome["status"]

    async def connect(self, host: str, port: int, desktop_public_key: bytes,
                      path: str = "/") -> str:
        """Opens a connection and says Hello; returns the Welcome status."""
        await self.open(host, port, path)
        return await self.hello(desktop_public_key)

    async def pair(self, link: PairingLink | str, hosts: Optional[list[str]] = None) -> str:
        """Pairs with the desktop of the link; returns the desktop's name.

        Tries the link's hosts (or `hosts`) in order until one accepts the TCP
        connection; the connection stays open afterwards."""
        if isinstance(link, str):
            link = PairingLink.parse(link)
        candidates = hosts if hosts else link.hosts
        if not candidates:
            raise PhoneError("the link names no host; give one")
        errors = []
        for host in candidates:
            try:
                await self.open(host, link.port)
                break
            except (OSError, asyncio.TimeoutError, websockets.exceptions.InvalidHandshake) as e:
                errors.append(f"{host}: {e}")
        else:
            raise PhoneUnreachable("no host of the link answered: " + "; ".join(errors))
        status = await self.hello(link.public_key)
        if status != "pairing":
            # Already trusted: nothing to pair, the connection is established.
            self.desktop_name = link.name
            return link.name
        await self.send_message({"t": "pair", "token": b64_encode(link.token)})
        received = await self.recv()
        if received.message.get("t") != "paired" or not isinstance(received.message.get("name"), str):
            raise PhoneError(f"expected 'paired', got {received.plaintext[:200]!r}")
        self.desktop_name = received.message["name"]
        return self.desktop_name

    async def close(self) -> None:
        if self.ws is not None:
            ws, self.ws = self.ws, None
            await ws.close()

    # -- raw frames ---------------------------------------------------------

    def _live(self) -> websockets.WebSocketClientProtocol:
        if self.ws is None:
            raise PhoneError("not connected")
        return self.ws

    async def send_text(self, text: str) -> None:
        await self._send(text)

    async def send_binary(self, data: bytes) -> None:
        await self._send(data)

    async def _send(self, data: str | bytes) -> None:
        ws = self._live()
        try:
            await ws.send(data)
        except websockets.exceptions.ConnectionClosed as e:
            raise self._closed(e) from None

    def _closed(self, e: websockets.exceptions.ConnectionClosed) -> PhoneClosed:
        closed = PhoneClosed(e.rcvd.code, e.rcvd.reason) if e.rcvd is not None else PhoneClosed(1006)
        self.close_code, self.close_reason = closed.code, closed.reason
        return closed

    async def _recv_raw(self, timeout: Optional[float] = None) -> str | bytes:
        ws = self._live()
        try:
            return await asyncio.wait_for(ws.recv(), timeout or self.timeout)
        except websockets.exceptions.ConnectionClosed as e:
            raise self._closed(e) from None

    def seal(self, message: dict | bytes | str) -> bytes:
        """Seals an envelope (dict), or raw plaintext, with the next c2s counter."""
        if self.sending is None:
            raise PhoneError("no channel keys yet (Hello not answered)")
        if isinstance(message, dict):
            message = compact_json(message)
        if isinstance(message, str):
            message = message.encode("utf-8")
        return self.sending.seal(message)

    async def expect_close(self, timeout: Optional[float] = None) -> int:
        """Waits for the desktop to close; returns the code. Any message before it is a fault."""
        try:
            data = await self._recv_raw(timeout)
        except PhoneClosed as e:
            return e.code
        raise PhoneError(f"expected the connection to close, received {data[:200]!r}")

    async def expect_silence(self, seconds: float) -> None:
        """Passes when nothing arrives for `seconds`; anything that does is a fault."""
        if self.backlog:
            raise PhoneError(f"unexpected message: {self.backlog[0].plaintext[:200]!r}")
        try:
            data = await self._recv_raw(seconds)
        except asyncio.TimeoutError:
            return
        raise PhoneError(f"expected silence, received {data[:200]!r}")

    async def ws_ping(self, timeout: Optional[float] = None) -> float:
        """A WebSocket-level ping (answered by the WebSocket layer); returns seconds."""
        ws = self._live()
        start = time.perf_counter()
        try:
            waiter = await ws.ping()
            await asyncio.wait_for(waiter, timeout or self.timeout)
        except websockets.exceptions.ConnectionClosed as e:
            raise self._closed(e) from None
        return time.perf_counter() - start

    # -- sealed messages ----------------------------------------------------

    async def send_message(self, message: dict) -> bytes:
        """Seals and sends an envelope; returns the frame (for replay tests)."""
        frame = self.seal(message)
        await self.send_binary(frame)
        return frame

    async def recv(self, timeout: Optional[float] = None) -> Received:
        """The next sealed message from the desktop, opened and parsed."""
        if self.backlog:
            return self.backlog.pop(0)
        return await self._recv_sealed(timeout)

    async def _recv_sealed(self, timeout: Optional[float] = None) -> Received:
        data = await self._recv_raw(timeout)
        if isinstance(data, str):
            raise PhoneError(f"text message after the Welcome: {data[:200]!r}")
        if self.receiving is None:
            raise PhoneError("binary message before the Welcome")
        try:
            plaintext = self.receiving.open(data)
        except OpenError as e:
            raise PhoneError(f"desktop frame does not open: {e.kind}") from None
        try:
            message = json.loads(plaintext.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise PhoneError(f"sealed message is not JSON: {plaintext[:200]!r}") from None
        if not isinstance(message, dict) or not isinstance(message.get("t"), str):
            raise PhoneError(f"sealed message is not an envelope: {plaintext[:200]!r}")
        self.last_received = Received(plaintext, message)
        return self.last_received

    async def try_recv(self, timeout: float) -> Optional[Received]:
        """The next message within `timeout` seconds, or None."""
        try:
            return await self.recv(timeout)
        except asyncio.TimeoutError:
            return None

    async def send_clip(self, text: str, sensitive: bool = False,
                        clip_id: Optional[str] = None) -> str:
        clip_id = clip_id if clip_id is not None else str(uuid.uuid4())
        await self.send_message({"t": "clip", "id": clip_id, "text": text, "sensitive": sensitive})
        return clip_id

    async def recv_clip(self, timeout: Optional[float] = None) -> dict:
        """The next clip; fails on any other message."""
        received = await self.recv(timeout)
        message = received.message
        if message.get("t") != "clip" or not isinstance(message.get("id"), str) \
                or not isinstance(message.get("text"), str) \
                or not isinstance(message.get("sensitive", False), bool):
            raise PhoneError(f"expected a clip, got {received.plaintext[:200]!r}")
        return {"id": message["id"], "text": message["text"],
                "sensitive": message.get("sensitive", False)}

    async def ping(self, timeout: Optional[float] = None) -> float:
        """Sealed ping, waits for the sealed pong; returns seconds.

        Clips that arrive meanwhile are kept for recv()."""
        start = time.perf_counter()
        await self.send_message({"t": "ping"})
        deadline = start + (timeout or self.timeout)
        while True:
            received = await self._recv_sealed(max(0.001, deadline - time.perf_counter()))
            if received.message.get("t") == "pong":
                return time.perf_counter() - start
            self.backlog.append(received)


class SyncPhone:
    """A Phone whose coroutine methods block; its event loop runs on a private thread."""

    def __init__(self, *args: Any, **kwargs: Any):
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True,
                                        name="phone-loop")
        self._thread.start()
        self.phone = self._call(self._make, *args, **kwargs)

    @staticmethod
    async def _make(*args: Any, **kwargs: Any) -> Phone:
        return Phone(*args, **kwargs)

    def _call(self, fn: Callable, *args: Any, **kwargs: Any) -> Any:
        future = asyncio.run_coroutine_threadsafe(fn(*args, **kwargs), self._loop)
        return future.result()

    def __getattr__(self, name: str) -> Any:
        attr = getattr(self.phone, name)
        if asyncio.iscoroutinefunction(attr):
            return lambda *a, **kw: self._call(attr, *a, **kw)
        return attr

    def shutdown(self) -> None:
        """Closes the connection and stops the loop; the phone is unusable afterwards."""
        if self._loop.is_closed():
            return
        try:
            self._call(self.phone.close)
        except Exception:
            pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)
        self._loop.close()

    def __enter__(self) -> "SyncPhone":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.shutdown()


# --------------------------------------------------------------------------
# Saved state for the command line


@dataclass
class PhoneState:
    secret: bytes
    name: str
    desktop_public_key: bytes
    desktop_name: str
    hosts: list[str] = field(default_factory=list)
    port: int = 0

    def save(self, path: Path) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        data = compact_json({"secret": b64_encode(self.secret), "name": self.name,
                             "desktop_public_key": b64_encode(self.desktop_public_key),
                             "desktop_name": self.desktop_name, "hosts": self.hosts,
                             "port": self.port})
        tmp = path.with_name(path.name + ".tmp")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(data + "\n")
        os.replace(tmp, path)

    @classmethod
    def load(cls, path: Path) -> "PhoneState":
        data = json.loads(path.read_text(encoding="utf-8"))
        return cls(b64_decode(data["secret"]), data["name"], b64_decode(data["desktop_public_key"]),
                   data["desktop_name"], list(data["hosts"]), int(data["port"]))


def default_state_path() -> Path:
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(Path.home(), ".config")
    return Path(base) / "vesk-test-phone" / "state.json"


def emit(obj: dict) -> None:
    sys.stdout.write(compact_json(obj) + "\n")
    sys.stdout.flush()


class CliFailure(Exception):
    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status


EXIT_ERROR = 1
EXIT_CLOSED = 3
EXIT_TIMEOUT = 124


async def _connect_trusted(args: argparse.Namespace) -> tuple[Phone, PhoneState]:
    path = Path(args.state) if args.state else default_state_path()
    try:
        state = PhoneState.load(path)
    except (OSError, ValueError, KeyError) as e:
        raise CliFailure(f"cannot read the phone state {path}: {e}; pair first", EXIT_ERROR)
    phone = Phone(state.secret, state.name, timeout=args.timeout)
    hosts = args.host or state.hosts
    port = args.port or state.port
    errors = []
    for host in hosts:
        try:
            await phone.open(host, port)
            break
        except (OSError, asyncio.TimeoutError, websockets.exceptions.InvalidHandshake) as e:
            errors.append(f"{host}: {e}")
    else:
        raise CliFailure("no host answered: " + ("; ".join(errors) or "no host known"), EXIT_ERROR)
    status = await phone.hello(state.desktop_public_key)
    if status != "trusted":
        await phone.close()
        raise CliFailure("the desktop does not know this phone (welcome 'pairing'); pair again",
                         EXIT_ERROR)
    return phone, state


async def cmd_pair(args: argparse.Namespace) -> None:
    link = PairingLink.parse(args.link)
    path = Path(args.state) if args.state else default_state_path()
    secret = None
    if path.exists() and not args.new_key:
        try:
            secret = PhoneState.load(path).secret
        except (OSError, ValueError, KeyError):
            secret = None
    phone = Phone(secret, args.name, timeout=args.timeout)
    desktop_name = await phone.pair(link, args.host or None)
    status = phone.welcome["status"] if phone.welcome else "pairing"
    PhoneState(phone.secret, args.name, link.public_key, desktop_name, link.hosts,
               link.port).save(path)
    emit({"event": "paired", "desktop": desktop_name, "status": status,
          "fingerprint": phone.fingerprint, "desktop_fingerprint": fingerprint(link.public_key)})
    await phone.close()


async def _stdin_lines(queue: asyncio.Queue) -> None:
    loop = asyncio.get_running_loop()

    def pump() -> None:
        for line in sys.stdin:
            loop.call_soon_threadsafe(queue.put_nowait, line)
        loop.call_soon_threadsafe(queue.put_nowait, None)

    threading.Thread(target=pump, daemon=True, name="stdin").start()


async def cmd_listen(args: argparse.Namespace) -> None:
    phone, state = await _connect_trusted(args)
    # A listener sends nothing after its Hello, as the protocol allows: the
    # desktop keeps it beside the phone's other connections.
    emit({"event": "connected", "desktop": state.desktop_name, "fingerprint": phone.fingerprint})
    received = 0
    pings: list[float] = []
    commands: asyncio.Queue = asyncio.Queue()
    if args.commands:
        await _stdin_lines(commands)
    # One reader only: pongs for stdin pings are matched here, in order.
    recv_task = asyncio.ensure_future(phone.recv(timeout=1e9))
    cmd_task = asyncio.ensure_future(commands.get())
    try:
        while args.count is None or received < args.count:
            done, _ = await asyncio.wait({recv_task, cmd_task}, return_when=asyncio.FIRST_COMPLETED)
            if recv_task in done:
                message = recv_task.result().message
                if message.get("t") == "clip":
                    emit({"event": "clip", "id": message.get("id"), "text": message.get("text"),
                          "sensitive": message.get("sensitive", False)})
                    received += 1
                elif message.get("t") == "pong" and pings:
                    rtt = time.perf_counter() - pings.pop(0)
                    emit({"event": "pong", "rtt_ms": round(rtt * 1000, 3)})
                else:
                    emit({"event": "message", "message": message})
                recv_task = asyncio.ensure_future(phone.recv(timeout=1e9))
            if cmd_task in done:
                line = cmd_task.result()
                if line is None or not await _listen_command(phone, line, pings):
                    break
                cmd_task = asyncio.ensure_future(commands.get())
    finally:
        for task in (recv_task, cmd_task):
            task.cancel()
        await phone.close()


async def _listen_command(phone: Phone, line: str, pings: list[float]) -> bool:
    """One stdin command of `listen --commands`; False ends listening."""
    try:
        cmd = json.loads(line)
        name = cmd["cmd"]
    except (ValueError, KeyError, TypeError):
        emit({"event": "error", "error": f"not a command: {line.strip()[:100]}"})
        return True
    if name == "send":
        clip_id = await phone.send_clip(str(cmd.get("text", "")), bool(cmd.get("sensitive", False)))
        emit({"event": "sent", "id": clip_id})
    elif name == "ping":
        pings.append(time.perf_counter())
        await phone.send_message({"t": "ping"})
    elif name == "close":
        return False
    else:
        emit({"event": "error", "error": f"unknown command {name!r}"})
    return True


async def cmd_send(args: argparse.Namespace) -> None:
    phone, _ = await _connect_trusted(args)
    clip_id = await phone.send_clip(args.text, args.sensitive)
    # The desktop handles a connection's messages in order, so the pong proves
    # the clip was taken before we close.
    await phone.ping()
    emit({"event": "sent", "id": clip_id})
    await phone.close()


async def cmd_ping(args: argparse.Namespace) -> None:
    phone, _ = await _connect_trusted(args)
    rtt = await phone.ping()
    emit({"event": "pong", "rtt_ms": round(rtt * 1000, 3)})
    await phone.close()


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="phone.py", description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter, epilog=(
            "stdout: one JSON object per line (paired, connected, clip, sent, pong, closed, error).\n"
            "exit status: 0 done; 1 error; 3 the desktop closed the connection, with\n"
            '{"event":"closed","code":N} (4400 protocol error, 4403 refused or not trusted,\n'
            "4426 version not supported); 124 no answer in time."))
    sub = parser.add_subparsers(dest="command", required=True)

    def common(p: argparse.ArgumentParser) -> None:
        p.add_argument("--state", help="state file (default: ~/.config/vesk-test-phone/state.json)")
        p.add_argument("--host", action="append", default=[],
                       help="host to connect to instead of the saved/link hosts (repeatable)")
        p.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT,
                       help="seconds to wait for any one answer")

    p = sub.add_parser("pair", help="pair with the desktop of a pairing link")
    p.add_argument("link")
    p.add_argument("--name", default="Téléphone de test")
    p.add_argument("--new-key", action="store_true", help="do not reuse the saved key pair")
    common(p)
    p = sub.add_parser("listen", help="connect as a trusted phone and print received clips")
    p.add_argument("--port", type=int, default=0, help="port instead of the saved one")
    p.add_argument("--count", type=int, help="exit after this many clips")
    p.add_argument("--commands", action="store_true",
                   help='read JSON commands from stdin: {"cmd":"send","text":..,"sensitive":..}, '
                        '{"cmd":"ping"}, {"cmd":"close"}')
    common(p)
    p = sub.add_parser("send", help="send one clip")
    p.add_argument("text")
    p.add_argument("--sensitive", action="store_true")
    p.add_argument("--port", type=int, default=0, help="port instead of the saved one")
    common(p)
    p = sub.add_parser("ping", help="sealed ping; prints the round-trip time")
    p.add_argument("--port", type=int, default=0, help="port instead of the saved one")
    common(p)
    args = parser.parse_args(argv)

    handler = {"pair": cmd_pair, "listen": cmd_listen, "send": cmd_send, "ping": cmd_ping}[args.command]
    try:
        asyncio.run(handler(args))
    except PhoneClosed as e:
        emit({"event": "closed", "code": e.code})
        print(f"phone: {e}", file=sys.stderr)
        return EXIT_CLOSED
    except CliFailure as e:
        emit({"event": "error", "error": str(e)})
        print(f"phone: {e}", file=sys.stderr)
        return e.status
    except (PhoneError, LinkError, OSError) as e:
        emit({"event": "error", "error": str(e)})
        print(f"phone: {e}", file=sys.stderr)
        return EXIT_ERROR
    except asyncio.TimeoutError:
        emit({"event": "error", "error": "timed out"})
        print("phone: timed out waiting for the desktop", file=sys.stderr)
        return EXIT_TIMEOUT
    return 0


if __name__ == "__main__":
    sys.exit(main())
