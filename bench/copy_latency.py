#!/usr/bin/python3
"""Desktop copy to phone: how long from the moment a program owns the new
clipboard content until a phone paired with `vesk` holds the plaintext.

usage: copy_latency.py prepare DATA_DIR KEY_FILE
         a phone key, and a devices.json in DATA_DIR that trusts it (before vesk starts)
       copy_latency.py run KEY_FILE PORT SHORT_ROUNDS LARGE_ROUNDS
         prints one JSON object: {"short_ms": [...], "large_ms": [...]}

Runs inside bench/idle.sh's namespace, on its Xvfb ($DISPLAY). xclip puts each
text on the clipboard; the Python phone of tests/support receives it. Both ends
read CLOCK_MONOTONIC in this one process: the start is the moment xclip says
it owns the selection (`xclip -verbose` writes that line right after taking
it), the end the moment the phone has opened the frame and read the clip.
Every text is new, so each one is sent.
"""

from __future__ import annotations

import asyncio
import json
import os
import random
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from phone import Phone, b64_encode  # noqa: E402

MIB = 1 << 20


def now_ns() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def prepare(data_dir: Path, key_file: Path) -> None:
    secret = os.urandom(32)
    key_file.write_bytes(secret)
    phone = Phone(secret, name="bench phone")
    folder = data_dir / "vesk"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "devices.json").write_text(json.dumps(
        [{"public_key": b64_encode(phone.public_key), "name": "bench phone", "paired_at": 1}]))


async def copy_once(phone: Phone, text: str) -> float:
    """Milliseconds from xclip owning `text` to the phone holding it."""
    xclip = await asyncio.create_subprocess_exec(
        "xclip", "-selection", "clipboard", "-i", "-verbose",
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.DEVNULL,
        stderr=asyncio.subprocess.PIPE)
    received = asyncio.ensure_future(wait_for_text(phone, text))
    xclip.stdin.write(text.encode())
    await xclip.stdin.drain()
    xclip.stdin.close()
    owned = None
    while owned is None:
        line = await xclip.stderr.readline()
        if not line:
            raise RuntimeError("xclip ended without taking the selection")
        if line.startswith(b"Waiting for selection request"):
            owned = now_ns()
    held = await asyncio.wait_for(received, 10)
    # xclip serves until the next copy takes the selection over; it then ends.
    asyncio.ensure_future(xclip.wait())
    return (held - owned) / 1e6


async def wait_for_text(phone: Phone, text: str) -> int:
    while True:
        clip = await phone.recv_clip(timeout=10)
        if clip["text"] == text:
            return now_ns()


async def run(key_file: Path, port: int, short_rounds: int, large_rounds: int) -> dict:
    phone = Phone(key_file.read_bytes(), name="bench phone", timeout=10)
    deadline = time.monotonic() + 20
    while True:
        try:
            status = await phone.connect("127.0.0.1", port, None)
            break
        except (OSError, asyncio.TimeoutError):
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.2)
    if status != "trusted":
        raise RuntimeError(f"the bench phone was welcomed as {status!r}")
    out: dict[str, list[float]] = {"short_ms": [], "large_ms": []}
    filler = "x" * MIB
    for label, rounds in (("short_ms", short_rounds), ("large_ms", large_rounds)):
        for i in range(rounds):
            tag = f"copie {label} {i} {os.urandom(4).hex()} "
            text = tag if label == "short_ms" else tag + filler[len(tag):]
            out[label].append(await copy_once(phone, text))
            # Copies at random moments, not in step with any poll of the desktop.
            await asyncio.sleep(random.uniform(0.05, 0.3))
    await phone.close()
    return out


def main() -> int:
    if sys.argv[1] == "prepare":
        prepare(Path(sys.argv[2]), Path(sys.argv[3]))
        return 0
    result = asyncio.run(run(Path(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
                             int(sys.argv[5])))
    for key in ("short_ms", "large_ms"):
        if result[key]:
            result[key + "_median"] = statistics.median(result[key])
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
