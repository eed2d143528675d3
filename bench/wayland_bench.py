#!/usr/bin/python3
"""Vesk in a headless sway session (as the Wayland suite runs it, as root):
copy-to-phone latency and idle cost, each beside a yardstick measured in the
same session.

- Latency: from just before `wl-copy` runs until the paired phone holds the
  text, against the time until `wl-paste --watch` (another data-control
  reader, started before) has read the same copy. Both include wl-copy's own
  start, so the ratio says what Vesk adds to reading the clipboard.
- Idle: CPU time and resident memory of vesk over a quiet window, beside
  waybar's in the same window.
- The tray: waybar started after vesk; the time from its StatusNotifier
  watcher appearing on the bus to vesk's icon registered there.

usage: wayland_bench.py BUILD_DIR [ROUNDS]
"""

from __future__ import annotations

import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests" / "wayland"), str(ROOT / "tests" / "support")]

from test_wayland_tray import registered_items, start_waybar  # noqa: E402
from wayland_harness import Netns, Session, missing_tools, paired_home_for, wait_for  # noqa: E402

IDLE_SECONDS = 20
TICKS = 100  # clock ticks per second on Linux


def cpu_ticks(pid: int) -> int:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def pid_of(session: Session, name: str) -> int:
    for pid in session.ns_pids():
        try:
            if Path(f"/proc/{pid}/comm").read_text().strip() == name:
                return pid
        except OSError:
            pass
    raise SystemExit(f"no {name} process in the session")


def main() -> None:
    if os.geteuid() != 0:
        print("wayland bench: skipped, needs root (namespaces and the session's user)")
        return
    if missing_tools():
        print(f"wayland bench: skipped, missing {', '.join(missing_tools())}")
        return
    build = Path(sys.argv[1]).resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    vesk = build / "vesk-desktop" / "vesk"
    home = paired_home_for(vesk)
    ns = Netns()
    session = Session(ns, home)
    try:
        session.start_vesk(vesk)
        phone, lines = session.listener()
        # The panel comes up after Vesk, as at a login with autostart: from
        # the watcher's name on the bus to Vesk's item registered with it.
        start_waybar(session)
        wait_for("waybar's watcher", lambda: session.run(
            ["busctl", "--user", "status", "org.kde.StatusNotifierWatcher"],
            check=False).returncode == 0, timeout=20, every=0.02)
        panel_up = time.monotonic()
        wait_for("the tray icon", lambda: registered_items(session), timeout=10, every=0.02)
        tray_s = time.monotonic() - panel_up

        watcher = session.spawn(["wl-paste", "--watch", "sh", "-c", "cat; echo"],
                                stdout=subprocess.PIPE)
        seen: list[tuple[float, str]] = []
        arrived = threading.Condition()

        def pump() -> None:
            for raw in watcher.stdout:
                with arrived:
                    seen.append((time.monotonic(), raw.decode(errors="replace").strip()))
                    arrived.notify_all()

        threading.Thread(target=pump, daemon=True).start()

        def watched(text: str) -> float:
            with arrived:
                arrived.wait_for(lambda: any(t == text for _, t in seen), timeout=15)
                return next(at for at, t in seen if t == text)

        vesk_ms, watch_ms = [], []
        for i in range(rounds):
            text = f"bench {i} {time.time_ns()}"
            start = time.monotonic()
            session.wl_copy(text)
            clip = json.loads(lines.next("the clip", timeout=15))
            at_phone = time.monotonic()
            assert clip.get("text") == text, clip
            vesk_ms.append((at_phone - start) * 1000)
            watch_ms.append((watched(text) - start) * 1000)

        vesk_pid, bar_pid = pid_of(session, "vesk"), pid_of(session, "waybar")
        time.sleep(2)  # the last copy's work settles
        before = {p: cpu_ticks(p) for p in (vesk_pid, bar_pid)}
        time.sleep(IDLE_SECONDS)
        used = {p: (cpu_ticks(p) - before[p]) / TICKS for p in before}

        v, w = statistics.median(vesk_ms), statistics.median(watch_ms)
        print(f"wayland copy -> phone, {rounds} copies: median {v:.1f} ms "
              f"(max {max(vesk_ms):.1f}); wl-paste --watch median {w:.1f} ms; ratio {v / w:.2f}")
        print(f"wayland tray, panel started after vesk: icon {tray_s:.2f} s after the "
              "watcher appeared (limit 2 s)")
        print(f"wayland idle over {IDLE_SECONDS} s: vesk {used[vesk_pid]:.2f} s CPU, "
              f"{rss_kib(vesk_pid) / 1024:.1f} MiB RSS; waybar {used[bar_pid]:.2f} s CPU, "
              f"{rss_kib(bar_pid) / 1024:.1f} MiB RSS; RSS ratio "
              f"{rss_kib(vesk_pid) / max(rss_kib(bar_pid), 1):.2f}")
    finally:
        session.close()
        ns.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
