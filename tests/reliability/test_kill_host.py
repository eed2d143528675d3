"""kill -9 of the host at random moments while phones pair and are forgotten
in a loop. After every kill devices.json parses, holds the devices as they
were before or after the operation in flight, and the next start loads it.
"""

from __future__ import annotations

import asyncio
import base64
import hashlib
import json
import os
import random
import signal
import subprocess
import threading
import time

import pytest
import websockets.exceptions

import phone as P
from reliability_support import LOOPBACK
from vesk_host import HostExited

ROUNDS = int(os.environ.get("VESK_KILL_ROUNDS", "300"))
# How an operation ends when the host is killed under it: its connection is
# cut (no close frame: 1006), refused, or its output ends. A refusal with a
# close code of the protocol is an answer, never a kill.
CUT = (OSError, asyncio.TimeoutError, websockets.exceptions.ConnectionClosed, P.PhoneUnreachable,
       HostExited)


def cut_by_kill(error: BaseException) -> bool:
    return isinstance(error, CUT) or (isinstance(error, P.PhoneClosed) and error.code == 1006)


def read_devices_file(path):
    """[(fingerprint, name, paired_at)] of the file, checked strictly; [] when absent."""
    if not path.exists():
        return []
    data = json.loads(path.read_bytes().decode("utf-8"))
    assert isinstance(data, list), data
    out = []
    for d in data:
        assert set(d) == {"public_key", "name", "paired_at"}, d
        key = base64.urlsafe_b64decode(d["public_key"] + "=")
        assert len(key) == 32
        out.append((hashlib.sha256(key).hexdigest()[:16], d["name"], d["paired_at"]))
    return out


def same(file_state, model, loose=None):
    """The file equals the model; `loose` is a fingerprint whose time is unknown."""
    if [f[:2] for f in file_state] != [m[:2] for m in model]:
        return False
    return all(f == m or f[0] == loose for f, m in zip(file_state, model))


async def pair_phone(phone: P.Phone, link_text: str) -> None:
    try:
        await phone.pair(link_text, hosts=[LOOPBACK])
    finally:
        await phone.close()


@pytest.mark.timeout(900)  # 300 rounds: 1.5 to 3 min on a loaded machine
def test_kill_9_while_pairing_and_forgetting(vesk_serve, tmp_path, figures):
    data = tmp_path / "data"
    path = data / "devices.json"
    rng = random.Random(1009)
    model: list[tuple[str, str, int]] = []
    kills_in_flight = {"pair": 0, "forget": 0, "between": 0}
    completed = {"pair": 0, "forget": 0}
    start = time.monotonic()

    for round_ in range(ROUNDS):
        serve = vesk_serve(data_dir=data)
        serve.expect_exit = -signal.SIGKILL
        # The next start works and loads what the file holds.
        listed = [(d["fingerprint"], d["name"], d["paired_at"]) for d in serve.devices()]
        assert listed == model, f"round {round_}: host lists {listed}, file held {model}"

        killer = threading.Timer(rng.uniform(0.0, 0.2), os.kill, (serve.proc.pid, signal.SIGKILL))
        killer.start()
        flight = None  # (kind, state after, loose fingerprint)
        try:
            while True:
                if len(model) < 3 or (len(model) < 8 and rng.random() < 0.6):
                    name = f"Téléphone {round_}-{rng.randrange(1000)}"
                    phone = P.Phone(name=name, timeout=5)
                    fp = phone.fingerprint
                    flight = ("pair", model + [(fp, name, None)], fp)
                    asyncio.run(pair_phone(phone, serve.begin_pairing()))
                    event = serve.wait_for("paired", where=lambda e: e["fingerprint"] == fp)
                    model = flight[1][:-1] + [(fp, name, event["paired_at"])]
                    completed["pair"] += 1
                else:
                    fp = rng.choice(model)[0]
                    flight = ("forget", [m for m in model if m[0] != fp], None)
                    serve.command({"cmd": "forget", "fingerprint": fp})
                    serve.devices()
                    model = flight[1]
                    completed["forget"] += 1
                flight = None
        except Exception as error:
            # Only the kill may end the loop, and only by cutting the connection.
            if not cut_by_kill(error):
                raise
            try:
                serve.proc.wait(5)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"round {round_}: the host is alive after "
                                     f"{error!r}\n{serve.describe()}") from error
        finally:
            killer.cancel()
        assert serve.proc.wait(5) == -signal.SIGKILL

        on_disk = read_devices_file(path)
        if flight is None:
            kills_in_flight["between"] += 1
            assert same(on_disk, model), f"round {round_}: {on_disk} != {model}"
        else:
            kills_in_flight[flight[0]] += 1
            if same(on_disk, flight[1], loose=flight[2]):
                model = on_disk
            else:
                assert same(on_disk, model), \
                    f"round {round_}: {on_disk} is neither {model} nor {flight[1]}"

    figures("kill_9_rounds", {"rounds": ROUNDS, "seconds": round(time.monotonic() - start, 1),
                              "kills_during": kills_in_flight, "completed": completed,
                              "devices_at_end": len(model)})
    # The loop tests what it claims only if the host really paired and forgot
    # phones, and kills fell during both operations. (Between two operations
    # the window is a few instructions wide: counted, not required.)
    assert completed["pair"] and completed["forget"], completed
    if ROUNDS >= 100:
        assert kills_in_flight["pair"] and kills_in_flight["forget"], kills_in_flight
