#!/usr/bin/python3
"""Writes docs/performance.md and its plot from one `make bench` run.

usage: report.py RUN_DIR SOAK_CSV OUT_MD OUT_PNG

RUN_DIR holds what scripts/bench.sh kept of the run: core.txt (the core's
table) and core.json (Google Benchmark's output behind it), server.txt
(server_bench.py), ab.txt (ab_bench.py: this tree against the previous one),
hostile.txt and replay_storm.txt, idle.txt and idle.json (idle.sh, with
copy_latency.py), wayland.txt and system.json (system_bench.py).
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


def plot(system: dict, soak_csv: Path, out: Path, idle: dict | None) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (copy, left, right) = plt.subplots(1, 3, figsize=(16, 4.2))
    if idle:
        for key, label, color, target in (("latency_short_ms", "short text", "#3a6ea5", 20),
                                          ("latency_large_ms", "1 MiB", "#a56e3a", 60)):
            samples = sorted(idle[key])
            copy.plot(samples, [(i + 1) / len(samples) for i in range(len(samples))],
                      marker="o", color=color, label=f"{label} (target {target} ms)")
            copy.axvline(target, color=color, linestyle=":")
        copy.set_xscale("log")
        copy.set_xlabel("ms, xclip owns the copy to the phone holding the plaintext")
        copy.set_ylabel("share of copies")
        copy.set_title("Desktop copy to phone")
        copy.legend()
    else:
        copy.text(0.5, 0.5, "no copy latency (bench/idle.sh)", ha="center")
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


def target_table(run: Path, server_txt: str) -> list[str]:
    """The table of targets, each a ratio to a yardstick of the same run: the
    previous tree (ab.txt), the bare Qt program with the 200 ms tick (idle.json),
    the pure AEAD (server.txt), the bytes queued (hostile.txt)."""
    rows = ["| figure | before | now | target | |", "|---|---|---|---|---|"]
    idle_path = run / "idle.json"
    idle = json.loads(idle_path.read_text()) if idle_path.exists() else None

    def text(name: str) -> str:
        path = run / name
        return path.read_text() if path.exists() else ""

    def row(label: str, before: str, now: str, target: str, met: bool | None) -> None:
        verdict = "" if met is None else ("met" if met else "**missed**")
        rows.append(f"| {label} | {before} | {now} | {target} | {verdict} |")

    ab = text("ab.txt")
    found = re.search(r"handshakes, median: (\d+) /s against (\d+) /s = ([\d.]+) x", ab)
    if found:
        now, prev, ratio = found.groups()
        row("trusted handshakes/s against the previous tree (491a736), alternating builds",
            "0.85 ×", f"{float(ratio):.2f} × ({int(now):,} /s vs {int(prev):,} /s)", "≥ 0.97 ×",
            float(ratio) >= 0.97)
    else:
        row("trusted handshakes/s against the previous tree", "0.85 ×", "not measured",
            "≥ 0.97 ×", False)
    found = re.search(r"1 MiB latency, median of medians: ([\d.]+) ms against ([\d.]+) ms = "
                      r"([\d.]+) x", ab)
    if found:
        now, prev, ratio = found.groups()
        row("1 MiB clip latency, median, against the previous tree", "1.0 ×",
            f"{float(ratio):.2f} × ({now} ms vs {prev} ms)", "≤ 1.1 × (unchanged)",
            float(ratio) <= 1.1)
    if idle:
        for name, label in (("short", "idle CPU, short text, vs a bare Qt program with a 200 ms timer"),
                            ("large", "idle CPU, 1 MiB (UTF8_STRING), vs the same"),
                            ("utf8", "idle CPU, 1 MiB (charset=utf-8), vs the same")):
            f = idle[name]
            ratio = f["cpu"] / max(f["floor_cpu"], 0.001)
            peer = f" (the peer daemon {f['peer_cpu']:.3f} %)" if f["peer_cpu"] is not None else ""
            row(label, "not measured (was set against the peer)",
                f"{ratio:.2f} × ({f['cpu']:.3f} % vs {f['floor_cpu']:.3f} %){peer}", "≤ 1.5 ×",
                ratio <= 1.5)
        for name, label in (("large", "RSS, 1 MiB (UTF8_STRING)"),
                            ("utf8", "RSS, 1 MiB (charset=utf-8)")):
            f = idle[name]
            if f["peer_rss_mb"] is None:
                row(label, "45.5 MB", f"{f['rss_mb']:.1f} MB (no peer)", "≤ 40 MB and below the peer",
                    False)
                continue
            row(label, "45.5 MB", f"{f['rss_mb']:.1f} MB (peer {f['peer_rss_mb']:.1f} MB)",
                "≤ 40 MB and below the peer",
                f["rss_mb"] <= 40 and f["rss_mb"] < f["peer_rss_mb"])
        for key, label, before, target in (("short_ms", "short text", "≈ 270 ms", 20),
                                           ("large_ms", "1 MiB", "not measured", 60)):
            samples = idle["latency_" + key]
            median = sorted(samples)[len(samples) // 2] if len(samples) % 2 else \
                sum(sorted(samples)[len(samples) // 2 - 1:len(samples) // 2 + 1]) / 2
            row(f"desktop copy → phone holds the plaintext, median, {label}", before,
                f"{median:.1f} ms ({len(samples)} copies)", f"≤ {target} ms", median <= target)
    else:
        rows.append("| idle CPU and RSS | | not measured (no idle.json) | | |")
    # Before: the phones opened every frame on one thread.
    for label, pattern, before in (
            ("fan-out 64 KiB to 1,000 proven phones", r"fan-out\)",
             "2.6 × (44.1 ms vs 16.8 ms), the phones on one thread"),
            ("fan-out 64 KiB to listeners, one per address", r"to \d+ listeners, 1 per address",
             "2.5 × (11.0 ms vs 4.3 ms), the same")):
        found = re.search(pattern + r"\s+([\d.]+) ms\s+= ([\d.]+) x pure AEAD \(([\d.]+) ms\)",
                          server_txt)
        if found:
            fan, ratio, aead = (float(found.group(i)) for i in (1, 2, 3))
            row(label, before, f"{ratio:.1f} × ({fan:.1f} ms vs {aead:.1f} ms)",
                "≤ 2 × pure AEAD", ratio <= 2)
        else:
            row(label, "hung", "not measured", "≤ 2 × pure AEAD", False)
    for label, pattern in (("RSS per idle proven connection (10,000)",
                            r"RSS per idle authenticated connection"),
                           ("RSS per idle listener, one per address",
                            r"the same, \d+ listeners, 1 per address")):
        found = re.search(pattern + r"\s+([\d.]+) KiB", server_txt)
        if found:
            per = float(found.group(1))
            row(label, "hung", f"{per:.1f} KiB", "≤ 32 KiB", per <= 32)
        else:
            row(label, "hung", "not measured", "≤ 32 KiB", False)
    found = re.search(r"stalled paired phone, 24 x 1 MiB queued\s+RSS \+([\d.]+) MiB = ([\d.]+) x",
                      text("hostile.txt"))
    if found:
        grown, ratio = found.groups()
        row("a stalled paired phone, 24 × 1 MiB queued, host RSS", "2.0 × (47 MiB, 15 cores)",
            f"{float(ratio):.2f} × (+{grown} MiB)", "≤ 1.5 × the 24 MiB queued",
            float(ratio) <= 1.5)
    else:
        row("a stalled paired phone, 24 × 1 MiB queued, host RSS", "2.0 ×", "not measured",
            "≤ 1.5 ×", False)
    return rows + [""] + costs(idle, server_txt)


def costs(idle: dict | None, server_txt: str) -> list[str]:
    """Where the time goes, from the same run: vesk's idle CPU by thread and the
    fan-out's CPU on each side."""
    out = ["What costs the time (this run):"]
    if idle and "threads" in idle["short"]:
        for name, label in (("short", "short text"), ("utf8", "1 MiB")):
            threads = sorted(idle[name]["threads"].items(), key=lambda kv: -kv[1])
            out.append(f"- vesk at idle with a {label}, by thread (% of a core): " +
                       ", ".join(f"{'main thread' if t == 'vesk' else t} {v:.3f}"
                                 for t, v in threads[:3]) +
                       f"; the bare Qt program with the 200 ms timer "
                       f"{idle[name]['floor_cpu']:.3f} in all.")
    found = re.search(r"desktop \((\w+) threads?\) ([\d.]+) ms = ([\d.]+) x AEAD,\s+"
                      r"the 1,000 phones \(\w+ threads?\) ([\d.]+) ms = ([\d.]+) x AEAD",
                      server_txt)
    if found:
        threads, desktop, desktop_x, phones, phones_x = found.groups()
        threads = "one thread" if threads == "one" else f"{threads} threads"
        aead = float(desktop) / float(desktop_x)
        two_cores = (float(desktop) + float(phones)) / 2
        out.append(f"- Fan-out, CPU per broadcast: the desktop process {desktop} ms "
                   f"({desktop_x} × the pure AEAD time), the phones' process {phones} ms "
                   f"({phones_x} ×). Each runs on {threads} (the desktop's workers, and as many "
                   f"for the phones), so the wall time can be shorter than either's CPU. The "
                   f"target's ratio is wall time over the AEAD on one thread; the desktop's CPU "
                   f"ratio is the figure that depends on neither the threads nor the cores. "
                   f"Where the two processes share 2 cores, the wall time cannot be shorter than "
                   f"the sum of their CPU over 2: with this run's figures, ({desktop} + {phones})"
                   f" / 2 = {two_cores:.1f} ms = {two_cores / aead:.1f} × the AEAD.")
    return out + [""] if len(out) > 1 else []


def idle_notes(run: Path) -> list[str]:
    """How the idle and copy figures were taken, with the yardsticks of this run."""
    path = run / "idle.json"
    if not path.exists():
        return []
    idle = json.loads(path.read_text())
    xclip = sorted(idle["xclip_1mib_ms"])[len(idle["xclip_1mib_ms"]) // 2]
    return [
        f"- Idle: `vesk` and Debian's `kdeconnectd` run side by side on one Xvfb with trayer",
        f"  and share its clipboard, in a private network namespace; CPU is the sum of every",
        f"  thread's schedstat time over the same {idle['seconds']} s window for both.",
        "- Copy to phone: xclip puts the text on the clipboard and a phone paired with vesk",
        "  (the Python phone of tests/support) notes when it holds the plaintext; the start",
        "  is the moment `xclip -verbose` reports owning the selection. Both times are",
        "  CLOCK_MONOTONIC in one process. A 1 MiB text travels from xclip in X11's INCR",
        f"  chunks; as a yardstick, `xclip -o` reading the same 1 MiB from the same owner takes",
        f"  {xclip:.0f} ms (median) in this run.",
        "",
    ]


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

    targets = target_table(run, server_txt)

    def block(name: str) -> list[str]:
        path = run / name
        text = path.read_text().rstrip() if path.exists() else "(not run)"
        return ["```", text, "```", ""]

    lines = [
        "# Performance",
        "",
        "Written by `make bench` (scripts/bench.sh; bench/server_bench.py, bench/idle.sh,",
        "bench/copy_latency.py, bench/system_bench.py, bench/report.py). Each figure stands",
        "beside its target or a limit measured in the same run on the same machine; on a",
        "shared machine the ratios mean more than the absolute numbers.",
        "",
        f"- Run: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, command `make bench`",
        f"- Machine: {m['cpu']}, {m['cores']} cores, Linux {m['kernel']}; load average "
        f"{m['load_average'][0]:.1f} at the end (shared with other builds and tests)",
        "",
        "## Targets",
        "",
        "Before: the figures these targets were set against. Now: this run.",
        "",
        *targets,
        "## Core: seal/open versus the raw AEAD (`openssl speed`)",
        "",
        *block("core.txt"),
        "## Server: handshakes, 1 MiB latency, fan-out, RSS per connection",
        "",
        "The benchmark host (bench/server_host.cpp) and `vesk-phone bench` over loopback.",
        "",
        *block("server.txt"),
        "## Server: this tree against the previous one (491a736), alternating builds",
        "",
        "bench/ab_bench.py: `server_bench.py BUILD handshakes latency` with each build's own",
        "host and phones, in turn; the load average is the machine's, shared with other work.",
        "",
        *block("ab.txt"),
        "## Server memory: hostile peers and a stalled phone",
        "",
        *block("hostile.txt"),
        "## A paired phone while another host replays its Hello",
        "",
        *block("replay_storm.txt"),
        "## The program at idle: CPU and RSS with a short and a 1 MiB clipboard",
        "",
        *block("idle.txt"),
        "## The program on Wayland (headless sway)",
        "",
        *block("wayland.txt"),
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
        *idle_notes(run),
        "![Desktop copy to phone, 1 MiB clip latency and soak RSS](performance.png)",
        "",
    ]
    out_md.write_text("\n".join(lines))
    idle_path = run / "idle.json"
    plot(s, soak_csv, out_png, json.loads(idle_path.read_text()) if idle_path.exists() else None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
