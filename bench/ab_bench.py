#!/usr/bin/python3
"""This tree against a previous one, alternating builds in one run: trusted
handshakes per second and the median 1 MiB latency (bench/server_bench.py
handshakes latency, run with each build's own host and phones), PAIRS pairs.
Prints each run with the machine's load, then the ratios and their targets.

usage: ab_bench.py BUILD PREVIOUS_BUILD [PAIRS]   (default 3 pairs)
"""

from __future__ import annotations

import os
import re
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
HANDSHAKES_TARGET = 0.97  # at least, x the previous tree
LATENCY_TARGET = 1.10     # at most, x the previous tree: unchanged within the noise


def one(build: Path) -> tuple[float, float]:
    out = subprocess.run(["/usr/bin/python3", str(HERE / "server_bench.py"), str(build),
                          "handshakes", "latency"], capture_output=True, text=True, timeout=600)
    hs = re.search(r"trusted handshakes.*?(\d+) /s", out.stdout)
    lat = re.search(r"median ([\d.]+) ms", out.stdout)
    if out.returncode != 0 or not hs or not lat:
        raise SystemExit(f"ab: {build}: no figures\n{out.stdout}{out.stderr}")
    return float(hs.group(1)), float(lat.group(1))


def main() -> int:
    build, previous = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    runs: dict[str, list[tuple[float, float]]] = {"previous": [], "this": []}
    print(f"this tree ({build}) against the previous one ({previous}), alternating, {pairs} pairs")
    print(f"{'pair':5} {'build':9} {'handshakes/s':>13} {'1 MiB median':>13}  load (1, 5 min)")
    for i in range(1, pairs + 1):
        for name, b in (("previous", previous), ("this", build)):
            hs, lat = one(b)
            runs[name].append((hs, lat))
            load = os.getloadavg()
            print(f"{i:<5} {name:9} {hs:13.0f} {lat:10.2f} ms  {load[0]:.1f}, {load[1]:.1f}",
                  flush=True)
    med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v))
           for k, v in runs.items()}
    hs_ratio = med["this"][0] / med["previous"][0]
    lat_ratio = med["this"][1] / med["previous"][1]
    hs_ok, lat_ok = hs_ratio >= HANDSHAKES_TARGET, lat_ratio <= LATENCY_TARGET
    print(f"trusted handshakes, median: {med['this'][0]:.0f} /s against {med['previous'][0]:.0f} /s"
          f" = {hs_ratio:.2f} x the previous tree, >= {HANDSHAKES_TARGET} x: "
          f"{'met' if hs_ok else 'MISSED'}")
    print(f"1 MiB latency, median of medians: {med['this'][1]:.2f} ms against "
          f"{med['previous'][1]:.2f} ms = {lat_ratio:.2f} x, <= {LATENCY_TARGET} x: "
          f"{'met' if lat_ok else 'MISSED'}")
    return 0 if hs_ok and lat_ok else 1


if __name__ == "__main__":
    sys.exit(main())
