"""The headless host's memory under each hostile-peer attack, as a ratio to
its idle RSS measured in the same run: runs tests/reliability/test_hostile_peers.py
(which checks each outcome) and prints the figures it recorded. Then the
memory a stalled paired phone costs (tests/reliability/test_slow_reader.py):
24 clips of 1 MiB queued for it, against 1.5 x the 24 MiB they hold.
A failing suite is named; the figures it did record are still printed.

usage: hostile_bench.py BUILD
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
ATTACKS = [
    ("hostile_16mib_announcements", "1,000 sockets announcing 16 MiB frames", "peak_rss_kib"),
    ("hostile_silent_500", "500 connections that never say Hello", "held_rss_kib"),
    ("hostile_impostor", "impostor: stops reading, streams 48 x 1 MiB", "peak_rss_kib"),
]
# The attacks that also report descriptors: idle and peak RSS and open
# descriptors of the host.
SAMPLED = [
    ("hostile_copied_hello", "249 copies of a paired phone's Hello, 129 addresses"),
    ("hostile_half_messages", "12 copies sending 6 MiB of one message"),
    ("hostile_copies_not_reading", "32 copies not reading, 32 x 1 MiB clips"),
    ("hostile_pairing_after_window", "20 pairing Hellos, then the window closes"),
    ("hostile_flood_one_address", "flood of ~450 connections/s from one address"),
    ("hostile_streams_after_close", "streams after the host's close frame"),
]


STALLED = "stalled_phone"
STALLED_TARGET = 1.5  # at most, x the bytes queued


def suite(build: Path, name: str) -> bool:
    run = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          str(REPO / "tests" / "reliability" / name)],
                         env={**os.environ, "VESK_BUILD": str(build)}, cwd=REPO,
                         capture_output=True, text=True)
    if run.returncode != 0:
        failed = [line for line in run.stdout.splitlines() if line.startswith("FAILED")]
        print(f"{name}: the suite FAILED ({'; '.join(failed) or run.stdout[-2000:]})")
    return run.returncode == 0


def main() -> int:
    build = Path(sys.argv[1]).resolve()
    path = build / "reliability" / "figures.json"
    if path.exists():
        data = json.loads(path.read_text())
        for key in [a[0] for a in ATTACKS] + [a[0] for a in SAMPLED] + [STALLED]:
            data.pop(key, None)
        path.write_text(json.dumps(data, indent=2, ensure_ascii=False) + "\n")
    ok = suite(build, "test_hostile_peers.py")
    ok = suite(build, "test_slow_reader.py") and ok
    data = json.loads(path.read_text()) if path.exists() else {}
    print("host RSS under attack (headless host, loopback), as a ratio to its idle RSS")
    print(f"{'attack':48} {'idle KiB':>9} {'under KiB':>10} {'ratio':>6}")
    for key, label, field in ATTACKS:
        if (f := data.get(key)) is None:
            print(f"{label:48} not recorded")
            continue
        print(f"{label:48} {f['idle_rss_kib']:9} {f[field]:10} {f[field] / f['idle_rss_kib']:6.2f}")
    print()
    print("host RSS and open descriptors, idle and at the peak of the attack")
    print(f"{'attack':48} {'idle KiB':>9} {'peak KiB':>9} {'ratio':>6} {'idle fds':>9} {'peak fds':>9}")
    for key, label in SAMPLED:
        if (f := data.get(key)) is None:
            print(f"{label:48} not recorded")
            continue
        print(f"{label:48} {f['idle_rss_kib']:9} {f['peak_rss_kib']:9} "
              f"{f['peak_rss_kib'] / f['idle_rss_kib']:6.2f} {f['idle_fds']:9} {f['peak_fds']:9}")
    print()
    if (f := data.get(STALLED)) is not None:
        queued = f["clips_1mib"] * 1024
        grown = f["host_rss_kib_after_each_clip"][-1] - f["host_rss_kib_before"]
        met = grown <= STALLED_TARGET * queued
        print(f"{'a stalled paired phone, 24 x 1 MiB queued':48} RSS +{grown / 1024:.1f} MiB = "
              f"{grown / queued:.2f} x the {queued // 1024} MiB queued, <= {STALLED_TARGET} x: "
              f"{'met' if met else 'MISSED'}")
        ok = ok and met
    else:
        print(f"{'a stalled paired phone, 24 x 1 MiB queued':48} not recorded")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
