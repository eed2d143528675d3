#!/usr/bin/python3
"""Writes docs/performance.md and its plot from one `make bench` run.

usage: report.py RUN_DIR SOAK_CSV OUT_MD OUT_PNG

RUN_DIR holds what scripts/bench.sh kept of the run: core.txt (the core's
table) and core.json (Google Benchmark's output behind it), server.txt
(server_bench.py), idle.txt (idle.sh) and system.json (system_bench.py).
SOAK_CSV holds the samples of a `make soak` run (docs/soak.csv).
"""

from __future__ import annotations

import csv
import datetime
import json
import re
import sys
from pathlib import Path


def percentile(values: list[float], p: float) -> float:
    s = sorted(values)
    return s[min(len(s) - 1, int(p / 100 * len(s)))]


def core_seconds(core: dict, name: str) -> float:
    for b in core["benchmarks"]:
        if b.get("run_name") == name and b.get("aggregate_name") == "median":
            return b["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    raise KeyError(name)


def plot(system: dict, soak_csv: Path, out: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    lat = system["latency_1mib_ms"]
    left.hist(lat, bins=30, color="#3a6ea5")
    left.axvline(percentile(lat, 50), color="black", linestyle="--", label="median")
    left.set_title(f"1 MiB clip latency ({len(lat)} clips)")
    left.set_xlabel("ms, broadcast on the desktop to clip opened by the phone")
    left.set_ylabel("clips")
    left.legend()
    if soak_csv.exists():
        rows = list(csv.DictReader(soak_csv.open()))
        t = [float(r["seconds"]) / 60 for r in rows]
        rss = [int(r["rss_kib"]) / 1024 for r in rows]
        right.plot(t, rss, color="#a53a3a", label="RSS")
        right.set_ylim(0, max(rss) * 1.3)
        right.set_xlabel("minutes of churn")
        right.set_ylabel("host RSS (MiB)")
        right.set_title("Churn soak: host RSS over time")
        fds = right.twinx()
        fds.plot(t, [int(r["fds"]) for r in rows], color="#777777", linewidth=0.8, label="fds")
        fds.set_ylabel("open descriptors")
        fds.set_ylim(0, max(int(r["fds"]) for r in rows) * 1.5)
        right.legend(handles=right.get_lines() + fds.get_lines(), loc="lower right")
    else:
        right.text(0.5, 0.5, "no soak samples (run make soak)", ha="center")
    fig.tight_layout()
    fig.savefig(out, dpi=90)


def main() -> int:
    run, soak_csv, out_md, out_png = map(Path, sys.argv[1:5])
    core = json.loads((run / "core.json").read_text())
    s = json.loads((run / "system.json").read_text())
    m = s["machine"]
    x25519 = (s["x25519_ops_per_s_before"] + s["x25519_ops_per_s_after"]) / 2
    # The handshake rate is server_bench.py's, from its printed table.
    server_txt = (run / "server.txt").read_text() if (run / "server.txt").exists() else ""
    found = re.search(r"trusted handshakes.*?(\d+) /s", server_txt)
    hs = float(found.group(1)) if found else None
    # The core's share of a 1 MiB clip: envelope written and sealed on the
    # desktop, opened and read on the phone.
    core_clip_ms = 1e3 * sum(core_seconds(core, n) for n in
                             ("BM_ToEnvelopeJson", "BM_Seal/1048576", "BM_Open/1048576",
                              "BM_FromEnvelope"))
    lat = s["latency_1mib_ms"]
    auth, silent = s["rss_kib_per_authenticated_connection"], s["rss_kib_per_silent_connection"]

    def block(name: str) -> list[str]:
        path = run / name
        text = path.read_text().rstrip() if path.exists() else "(not run)"
        return ["```", text, "```", ""]

    lines = [
        "# Performance",
        "",
        "Written by `make bench` (scripts/bench.sh; bench/server_bench.py, bench/idle.sh,",
        "bench/system_bench.py, bench/report.py). Each figure stands beside its target or a",
        "limit measured in the same run on the same machine; on a shared machine the ratios",
        "mean more than the absolute numbers.",
        "",
        f"- Run: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, command `make bench`",
        f"- Machine: {m['cpu']}, {m['cores']} cores, Linux {m['kernel']}; load average "
        f"{m['load_average'][0]:.1f} at the end (shared with other builds and tests)",
        "",
        "## Core: seal/open versus the raw AEAD (`openssl speed`)",
        "",
        *block("core.txt"),
        "## Server: handshakes, 1 MiB latency, fan-out, RSS per connection",
        "",
        "The benchmark host (bench/server_host.cpp) and `vesk-phone bench` over loopback.",
        "",
        *block("server.txt"),
        "## The program at idle: CPU and RSS with a short and a 1 MiB clipboard",
        "",
        *block("idle.txt"),
        "## Against limits measured in the same run",
        "",
        "| figure | value | limit or peer | ratio |",
        "|---|---|---|---|",
        (f"| trusted handshakes/s (server table above) | {hs:,.0f} /s | X25519 {x25519:,.0f} "
         f"ops/s (`openssl speed ecdhx25519`) | {hs / x25519:.3f} |" if hs else
         "| trusted handshakes/s | not found in the server table | | |"),
        f"| 1 MiB clip latency, median (p90, p99; {len(lat)} clips) | {percentile(lat, 50):.2f} ms "
        f"({percentile(lat, 90):.2f}, {percentile(lat, 99):.2f}) | core CPU work per 1 MiB clip "
        f"{core_clip_ms:.2f} ms | {percentile(lat, 50) / core_clip_ms:.1f} |",
        f"| RSS per authenticated connection (500, headless host) | {auth} KiB | per "
        f"connection that never says Hello (500) {silent} KiB | {auth / max(silent, 0.1):.1f} |",
        "",
        "- A handshake costs the desktop one X25519 and the phone one X25519 plus its key",
        "  derivation, both on this machine: the ratio is at most about 0.5.",
        "- Latency runs from the bench host's broadcast to the moment `vesk-phone bench",
        "  receive` has opened and read the clip, one clip at a time; both ends read",
        "  CLOCK_MONOTONIC. The core CPU work is the envelope write, seal, open and envelope",
        "  read of a 1 MiB clip (medians of the core table above).",
        "",
        "![1 MiB clip latency and soak RSS](performance.png)",
        "",
    ]
    out_md.write_text("\n".join(lines))
    plot(s, soak_csv, out_png)
    return 0


if __name__ == "__main__":
    sys.exit(main())
