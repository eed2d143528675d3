#!/usr/bin/python3
"""Churn soak of the headless host (`make soak`, not part of `make test`).

Two phones stay connected and receive every broadcast; in a loop a new phone
pairs, sends a clip, receives a broadcast, disconnects and is forgotten. The
host's RSS and open file descriptors are sampled every second into
OUT/soak.csv; OUT/soak.json has the summary. Fails (status 1) when, after the
warm-up, the descriptors grow or the RSS grows by more than 10 % + 1 MiB.

usage: soak.py BUILD_DIR OUT_DIR [SECONDS]
"""

from __future__ import annotations

import asyncio
import json
import sys
import tempfile
import threading
import time
from pathlib import Path

from reliability_support import LOOPBACK, ServeProcess, open_fds, require_binary, rss_kib

import phone as P

WARM_UP = 60.0


async def churn_round(serve: ServeProcess, keepers: list[P.Phone], n: int) -> None:
    phone = P.Phone(name=f"Passage {n}", timeout=10)
    await phone.pair(serve.begin_pairing(), hosts=[LOOPBACK])
    clip_id = await phone.send_clip(f"du téléphone {n}")
    await asyncio.to_thread(serve.wait_for, "clip", 10, lambda e: e["id"] == clip_id)
    text = f"du bureau {n} " + "x" * (n % 4096)
    serve.command({"cmd": "broadcast", "text": text})
    for p in [phone, *keepers]:
        assert (await p.recv_clip())["text"] == text
    await phone.close()
    serve.command({"cmd": "forget", "fingerprint": phone.fingerprint})
    await asyncio.to_thread(serve.devices)


async def churn(serve: ServeProcess, seconds: float, rounds: list[int]) -> None:
    keepers = []
    for i in range(2):
        keeper = P.Phone(name=f"Fidèle {i}", timeout=10)
        await keeper.pair(serve.begin_pairing(), hosts=[LOOPBACK])
        keepers.append(keeper)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        await churn_round(serve, keepers, rounds[0])
        rounds[0] += 1
    for keeper in keepers:
        await keeper.close()


def main() -> int:
    build, out = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 600.0
    out.mkdir(parents=True, exist_ok=True)
    binary = require_binary(build, "tools/vesk-serve")
    with tempfile.TemporaryDirectory(prefix="vesk-soak-") as tmp:
        serve = ServeProcess(binary, Path(tmp) / "data",
                             ["--port", "0", "--no-advertise", "--hosts", LOOPBACK],
                             Path(tmp) / "stderr")
        serve.listening()
        rounds = [0]
        samples: list[tuple[float, int, int, int]] = []
        done = threading.Event()
        start = time.monotonic()

        def sample() -> None:
            while not done.wait(1.0):
                samples.append((round(time.monotonic() - start, 1), rss_kib(serve.proc.pid),
                                open_fds(serve.proc.pid), rounds[0]))

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            asyncio.run(churn(serve, seconds, rounds))
        finally:
            done.set()
            sampler.join()
            serve.stop()

    with open(out / "soak.csv", "w") as f:
        f.write("seconds,rss_kib,fds,rounds\n")
        for row in samples:
            f.write(",".join(map(str, row)) + "\n")
    warm = [s for s in samples if s[0] >= WARM_UP] or samples
    summary = {
        "seconds": seconds, "rounds": rounds[0],
        "rss_kib_first": samples[0][1], "rss_kib_after_warm_up": warm[0][1],
        "rss_kib_end": samples[-1][1], "rss_kib_max": max(s[1] for s in samples),
        "fds_after_warm_up": warm[0][2], "fds_end": samples[-1][2],
        "fds_max_after_warm_up": max(s[2] for s in warm),
    }
    flat = (summary["rss_kib_end"] <= summary["rss_kib_after_warm_up"] * 1.1 + 1024
            and summary["fds_end"] <= summary["fds_after_warm_up"])
    summary["flat"] = flat
    (out / "soak.json").write_text(json.dumps(summary, indent=2) + "\n")
    print(json.dumps(summary, indent=2))
    return 0 if flat else 1


if __name__ == "__main__":
    sys.exit(main())
