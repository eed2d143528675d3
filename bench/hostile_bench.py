"""The headless host's memory under each hostile-peer attack, as a ratio to
its idle RSS measured in the same run: runs tests/reliability/test_hostile_peers.py
(which checks each outcome) and prints the figures it recorded.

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


def main() -> int:
    build = Path(sys.argv[1]).resolve()
    path = build / "reliability" / "figures.json"
    if path.exists():
        data = json.loads(path.read_text())
        for key in [a[0] for a in ATTACKS] + [a[0] for a in SAMPLED]:
            data.pop(key, None)
        path.write_text(json.dumps(data, indent=2, ensure_ascii=False) + "\n")
    run = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          str(REPO / "tests" / "reliability" / "test_hostile_peers.py")],
                         env={**os.environ, "VESK_BUILD": str(build)}, cwd=REPO,
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout[-3000:], run.stderr[-2000:])
        print("hostile peers: the suite failed, no figures")
        return 1
    data = json.loads(path.read_text())
    print("host RSS under attack (headless host, loopback), as a ratio to its idle RSS")
    print(f"{'attack':48} {'idle KiB':>9} {'under KiB':>10} {'ratio':>6}")
    for key, label, field in ATTACKS:
        f = data[key]
        print(f"{label:48} {f['idle_rss_kib']:9} {f[field]:10} {f[field] / f['idle_rss_kib']:6.2f}")
    print()
    print("host RSS and open descriptors, idle and at the peak of the attack")
    print(f"{'attack':48} {'idle KiB':>9} {'peak KiB':>9} {'ratio':>6} {'idle fds':>9} {'peak fds':>9}")
    for key, label in SAMPLED:
        f = data[key]
        print(f"{label:48} {f['idle_rss_kib']:9} {f['peak_rss_kib']:9} "
              f"{f['peak_rss_kib'] / f['idle_rss_kib']:6.2f} {f['idle_fds']:9} {f['peak_fds']:9}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
