"""The headless host (tools/vesk-serve) driven by the independent Python phone.

Every connection goes to 127.0.0.1; each host listens on a free port with
advertising off and its data in a temporary folder.
"""

from __future__ import annotations

import json
import os
import queue
import re
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

import phone as P
from vesk_host import PHONE, PY, pair, require_binary

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
LOOPBACK = "127.0.0.1"


def assert_compact_lines(serve):
    """Each stdout line is one compact JSON object (what other suites parse)."""
    for line, event in zip(serve.lines, serve.events):
        assert line in (json.dumps(event, separators=(",", ":"), ensure_ascii=False),
                        json.dumps(event, separators=(",", ":"), ensure_ascii=True)), line[:300]


def test_pairing_with_the_link(vesk_serve, phones):
    serve = vesk_serve("--name", "Bureau de Léa")
    text = serve.begin_pairing()
    link = P.PairingLink.parse(text)
    assert text.startswith("vesk://pair?v=1&pk=")
    assert text.endswith(f"&n=Bureau%20de%20L%C3%A9a&h=127.0.0.1&p={serve.port}")
    assert len(P.b64_encode(link.token)) == 43

    phone = phones(name="Pixel 8 de Léa")
    before = int(time.time())
    assert phone.pair(link) == "Bureau de Léa"
    after = int(time.time())

    assert phone.welcome_text == P.compact_json({
        "t": "welcome", "v": 1, "pk": P.b64_encode(link.public_key),
        "n": phone.welcome["n"], "status": "pairing"})
    assert phone.last_received.plaintext == '{"t":"paired","name":"Bureau de Léa"}'.encode()

    paired = serve.wait_for("paired")
    assert list(paired) == ["event", "name", "fingerprint", "public_key", "paired_at"]
    assert paired["name"] == "Pixel 8 de Léa"
    assert paired["fingerprint"] == phone.fingerprint
    assert paired["public_key"] == P.b64_encode(phone.public_key)
    assert before <= paired["paired_at"] <= after
    connected = serve.wait_for("connected")
    assert serve.events.index(paired) < serve.events.index(connected)
    assert connected["devices"] == [{"name": "Pixel 8 de Léa", "fingerprint": phone.fingerprint}]

    assert serve.devices() == [{"name": "Pixel 8 de Léa", "fingerprint": phone.fingerprint,
                                "paired_at": paired["paired_at"]}]
    stored = json.loads((serve.data_dir / "devices.json").read_text(encoding="utf-8"))
    assert stored == [{"public_key": P.b64_encode(phone.public_key), "name": "Pixel 8 de Léa",
                       "paired_at": paired["paired_at"]}]
    assert_compact_lines(serve)


def test_phone_refuses_a_desktop_with_another_key(vesk_serve, phones):
    genuine = vesk_serve()
    impostor = vesk_serve()
    link = P.PairingLink.parse(genuine.begin_pairing())
    impostor.begin_pairing()
    link.port = impostor.port
    phone = phones()
    with pytest.raises(P.PhoneError, match="key differs"):
        phone.pair(link)
    assert impostor.devices() == []


def test_trusted_phone_reconnects_across_restarts(vesk_serve, phones, tmp_path):
    key_file, data = tmp_path / "desktop.key", tmp_path / "data"
    serve = vesk_serve("--key-file", str(key_file), data_dir=data)
    phone, link = pair(serve, phones)
    assert key_file.stat().st_size == 32
    phone.close()
    assert serve.wait_for("connected")["devices"] == []

    # A pending pairing code is left usable by a trusted phone's connection,
    # and the stored name wins over the one in the new Hello.
    second_link = serve.begin_pairing()
    again = phones(secret=phone.secret, name="Nom changé")
    assert again.connect(LOOPBACK, serve.port, link.public_key, path="/any/path?x=1") == "trusted"
    assert serve.wait_for("connected")["devices"] == [
        {"name": "Pixel 8 de Léa", "fingerprint": phone.fingerprint}]
    other = phones(name="Deuxième")
    other.pair(second_link)
    assert serve.wait_for("paired")["fingerprint"] == other.fingerprint

    again.close()
    other.close()
    serve.stop()
    assert serve.proc.returncode == 0
    restarted = vesk_serve("--key-file", str(key_file), data_dir=data)
    for device in (phone, other):
        revenant = phones(secret=device.secret)
        assert revenant.connect(LOOPBACK, restarted.port, link.public_key) == "trusted"
        revenant.close()


# 1,048,576 bytes of UTF-8: the largest text the desktop may send.
ONE_MIB = "é" * (1 << 19)
TEXTS = {
    "unicode": "Grüße — «déjà vu» 👋🏽 漢字\n\t\"quoted\" \\ back\u0000nul\u001f\u007f",
    "empty": "",
    "one_mib": ONE_MIB,
}


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS.keys())
def test_clips_cross_both_ways(vesk_serve, phones, text):
    serve = vesk_serve()
    phone, _ = pair(serve, phones)

    for sensitive in (False, True, None):   # None: the phone leaves the flag out
        clip_id = f"id-{sensitive}-ü"
        message = {"t": "clip", "id": clip_id, "text": text, "sensitive": sensitive}
        phone.send_message({k: v for k, v in message.items() if v is not None})
        clip = serve.wait_for("clip", where=lambda e: e["id"] == clip_id)
        assert list(clip) == ["event", "id", "text", "sensitive", "from"]
        assert clip == {"event": "clip", "id": clip_id, "text": text,
                        "sensitive": bool(sensitive), "from": phone.fingerprint}

    serve.command({"cmd": "broadcast", "text": text})
    received = phone.recv()
    clip_id = received.message.get("id", "")
    assert UUID4.fullmatch(clip_id), clip_id
    assert received.plaintext == P.compact_json(
        {"t": "clip", "id": clip_id, "text": text, "sensitive": False}).encode()


def test_broadcast_reaches_paired_phones_only(vesk_serve, phones):
    serve = vesk_serve()
    first, _ = pair(serve, phones, "Premier")
    second, _ = pair(serve, phones, "Second")
    idle = phones()                   # connected, never says Hello
    idle.open(LOOPBACK, serve.port)
    idle.ws_ping()                    # answered only once the host serves the connection
    waiting = phones()                # said Hello, still pairing
    serve.begin_pairing()
    waiting.open(LOOPBACK, serve.port)
    assert waiting.hello(None) == "pairing"

    serve.command({"cmd": "broadcast", "text": "à tous"})
    assert first.recv_clip()["text"] == "à tous"
    assert second.recv_clip()["text"] == "à tous"
    for silent in (idle, waiting):
        silent.expect_silence(0.5)


def test_ping_pong(vesk_serve, phones):
    serve = vesk_serve()
    phone, _ = pair(serve, phones)
    for _ in range(3):
        phone.ping()
        assert phone.last_received.plaintext == b'{"t":"pong"}'
    phone.send_message({"t": "pong"})     # an unasked pong is ignored
    phone.ws_ping()
    clip_id = phone.send_clip("encore là")
    assert serve.wait_for("clip")["id"] == clip_id


# Refusals: each case brings a connection to the point of the fault and
# commits it; the host must close with exactly the code given.

def unknown(serve, phones, new_code=True):
    if new_code:
        serve.begin_pairing()
    phone = phones()
    phone.open(LOOPBACK, serve.port)
    return phone


def hello_with(serve, phones, **overrides):
    phone = unknown(serve, phones)
    nonce = bytes(16)
    phone.send_text(P.hello_json(phone.public_key, nonce, phone.name, **overrides))
    return phone


def pairing_stage(serve, phones, new_code=True):
    phone = unknown(serve, phones, new_code)
    assert phone.hello(None) == "pairing"
    return phone


def established(serve, phones):
    phone, _ = pair(serve, phones)
    return phone


def replay(serve, phones):
    phone = established(serve, phones)
    frame = phone.send_message({"t": "ping"})
    phone.recv()
    phone.send_binary(frame)
    return phone


def wrong_direction(serve, phones):
    phone = established(serve, phones)
    # Right counter, but the key of the desktop-to-phone direction.
    phone.send_binary(P.CipherState(phone.keys.s2c, phone.sending.counter).seal(b'{"t":"ping"}'))
    return phone


def then(setup, action):
    def case(serve, phones):
        phone = setup(serve, phones)
        action(phone)
        return phone
    return case


REFUSALS = {
    "bad_json": (then(unknown, lambda p: p.send_text('{"t":"hello","pk":')), 4400),
    "version_2_before_key_checks": (lambda s, ph: hello_with(s, ph, v=2, pk="not a key"), 4426),
    "capitalised_Hello": (lambda s, ph: hello_with(s, ph, t="Hello"), 4400),
    "short_key": (lambda s, ph: hello_with(s, ph, pk=P.b64_encode(bytes(31))), 4400),
    "no_pairing_window": (then(lambda s, ph: unknown(s, ph, new_code=False),
                               lambda p: p.hello(None)), 4403),
    "binary_before_hello": (then(unknown, lambda p: p.send_binary(bytes(28))), 4400),
    "wrong_token": (then(pairing_stage,
                         lambda p: p.send_message({"t": "pair", "token": P.b64_encode(bytes(32))})),
                    4403),
    "clip_while_pairing": (then(pairing_stage, lambda p: p.send_clip("trop tôt")), 4403),
    "text_after_hello": (then(established, lambda p: p.send_text("{}")), 4400),
    "sealed_garbage": (then(established, lambda p: p.send_binary(p.seal(b"{\"t\":"))), 4400),
    "pair_when_established": (then(established,
                                   lambda p: p.send_message({"t": "pair", "token": ""})), 4400),
    "replayed_frame": (replay, 4400),
    "frame_from_the_wrong_direction": (wrong_direction, 4400),
}


@pytest.mark.parametrize("case,code", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_close_with_exact_code(vesk_serve, phones, case, code):
    serve = vesk_serve()
    try:
        phone = case(serve, phones)
        closed = (phone.expect_close(), phone.close_reason)
    except P.PhoneClosed as e:      # the close came while the case was still talking
        closed = (e.code, e.reason)
    assert closed == (code, "")
    assert serve.events_named("clip") == []
    # The host is unharmed: it still answers and serves a new phone.
    serve.devices()
    pair(serve, phones, "Après")


@pytest.mark.parametrize("spoil", ["wrong_attempt", "successful_pairing", "end_pairing",
                                   "newer_code"])
def test_pairing_code_is_single_use(vesk_serve, phones, spoil):
    serve = vesk_serve()
    link = serve.begin_pairing()
    if spoil == "wrong_attempt":
        phone = pairing_stage(serve, phones, new_code=False)
        phone.send_message({"t": "pair", "token": P.b64_encode(bytes(32))})
        assert phone.expect_close() == 4403
    elif spoil == "successful_pairing":
        phones().pair(link)
    elif spoil == "end_pairing":
        serve.command({"cmd": "end_pairing"})
        serve.devices()             # the host has handled the line before it
    else:
        serve.begin_pairing()       # replaces the code; a code stays pending
    late = phones()
    with pytest.raises(P.PhoneClosed) as closed:
        late.pair(link)
    assert closed.value.code == 4403


def test_forget_closes_every_connection_and_refuses_the_phone(vesk_serve, phones):
    serve = vesk_serve()
    phone, link = pair(serve, phones)
    twin = phones(secret=phone.secret)
    assert twin.connect(LOOPBACK, serve.port, link.public_key) == "trusted"
    bystander, _ = pair(serve, phones, "Reste")

    serve.command({"cmd": "forget", "fingerprint": phone.fingerprint})
    assert (phone.expect_close(), phone.close_reason) == (4403, "")
    assert (twin.expect_close(), twin.close_reason) == (4403, "")
    assert [d["name"] for d in serve.devices()] == ["Reste"]

    again = phones(secret=phone.secret)
    with pytest.raises(P.PhoneClosed) as closed:
        again.connect(LOOPBACK, serve.port, link.public_key)
    assert closed.value.code == 4403
    bystander.ping()


def test_end_of_input_closes_every_connection(vesk_serve, phones):
    serve = vesk_serve()
    trusted, _ = pair(serve, phones)
    idle = phones()
    idle.open(LOOPBACK, serve.port)
    idle.ws_ping()
    waiting = pairing_stage(serve, phones)

    serve.close_stdin()
    for phone in (trusted, idle, waiting):
        assert (phone.expect_close(), phone.close_reason) == (4403, "")
    assert serve.wait_exit() == 0


def test_invalid_command_lines_are_answered_and_ignored(vesk_serve):
    serve = vesk_serve()
    for line in ["pas du JSON", "[]", '{"cmd":"nope"}', '{"cmd":"broadcast"}',
                 '{"cmd":"forget","fingerprint":7}']:
        serve.command(line)
        assert serve.wait_for("error")["error"], line
    assert serve.devices() == []
    assert serve.proc.poll() is None


def test_command_line_phone(vesk_serve, tmp_path):
    """The CLI that other suites drive from their own processes."""
    serve = vesk_serve("--name", "Bureau de Léa")
    state = tmp_path / "phone" / "state.json"
    cli = [PY, str(PHONE), "--state", str(state)]

    def run(command, *args):
        done = subprocess.run([*cli[:2], command, *args, *cli[2:]], capture_output=True,
                              text=True, timeout=60)
        return done.returncode, [json.loads(line) for line in done.stdout.splitlines()], done.stderr

    status, out, err = run("pair", serve.begin_pairing(), "--name", "Pixel CLI")
    assert status == 0, err
    assert out[0]["event"] == "paired" and out[0]["desktop"] == "Bureau de Léa"
    fp = out[0]["fingerprint"]
    assert state.stat().st_mode & 0o777 == 0o600
    assert serve.wait_for("paired")["fingerprint"] == fp

    status, out, err = run("send", "depuis la ligne de commande", "--sensitive")
    assert status == 0, err
    clip = serve.wait_for("clip")
    assert (clip["id"], clip["text"], clip["sensitive"], clip["from"]) == \
        (out[0]["id"], "depuis la ligne de commande", True, fp)

    listen = subprocess.Popen([*cli[:2], "listen", "--commands", *cli[2:]],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)

    def tell(cmd):
        listen.stdin.write(json.dumps(cmd) + "\n")
        listen.stdin.flush()

    lines: queue.Queue = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(json.loads(x)) for x in listen.stdout],
                              daemon=True)
    reader.start()
    try:
        assert lines.get(timeout=20)["event"] == "connected"
        serve.wait_for("connected", where=lambda e: e["devices"] != [])
        serve.command({"cmd": "broadcast", "text": "vers le téléphone"})
        assert lines.get(timeout=20)["text"] == "vers le téléphone"
        tell({"cmd": "send", "text": "en écoutant"})
        sent = lines.get(timeout=20)
        assert serve.wait_for("clip", where=lambda e: e["id"] == sent["id"])["text"] == "en écoutant"
        tell({"cmd": "ping"})
        assert lines.get(timeout=20)["event"] == "pong"
        serve.command({"cmd": "forget", "fingerprint": fp})
        assert lines.get(timeout=20) == {"event": "closed", "code": 4403}
        assert listen.wait(30) == 3
    finally:
        if listen.poll() is None:
            listen.kill()
        listen.wait()
        reader.join(5)
        listen.stdin.close()
        listen.stdout.close()


def test_key_file_and_data_folder_are_the_callers_own(vesk_serve, build_dir, tmp_path):
    key_file, data = tmp_path / "keys" / "desktop.key", tmp_path / "data"
    serve = vesk_serve("--key-file", str(key_file), data_dir=data)
    serve.stop()
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert stat.S_IMODE(data.stat().st_mode) == 0o700
    assert stat.S_IMODE(key_file.parent.stat().st_mode) == 0o700

    binary = require_binary(build_dir, "tools/vesk-serve")

    def refused(key: Path, folder: Path) -> str:
        done = subprocess.run(
            [str(binary), "--data-dir", str(folder), "--key-file", str(key), "--port", "0",
             "--no-advertise"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        assert done.returncode == 2, done
        assert done.stdout == b""
        return done.stderr.decode()

    link = tmp_path / "link.key"
    link.symlink_to(key_file)
    assert refused(link, data) == f"vesk-serve: {link} is a symbolic link; refusing it\n"
    for path in (key_file, data):
        mode = path.stat().st_mode
        for extra in (stat.S_IWGRP, stat.S_IWOTH):
            path.chmod(mode | extra)
            assert refused(key_file, data) == (
                f"vesk-serve: {path} can be written by group or others; refusing it\n")
        path.chmod(mode)
        if os.geteuid() == 0:
            os.chown(path, 65534, 65534)
            assert refused(key_file, data) == (
                f"vesk-serve: {path} belongs to another user; refusing it\n")
            os.chown(path, 0, 0)
    # Restored, the same key is used again.
    assert vesk_serve("--key-file", str(key_file), data_dir=data).port > 0
