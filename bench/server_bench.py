#!/usr/bin/python3
"""Server benchmarks over loopback: vesk-bench-server-host is the desktop,
`vesk-phone bench` the phones. Prints each figure with its target.

usage: server_bench.py BUILD_DIR [handshakes|latency|fanout|rss ...]   (default: all)
"""

from __future__ import annotations

import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

build = Path(sys.argv[1]).resolve()
HOST = build / "bench" / "vesk-bench-server-host"
PHONE = build / "tools" / "vesk-phone"
MIB = 1 << 20


class Host:
    def __init__(self, state: Path):
        self.proc = subprocess.Popen([str(HOST), "--phone-state", str(state)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.read("listening"))

    def read(self, word: str) -> str:
        line = self.proc.stdout.readline().split()
        assert line and line[0] == word, f"host said {line!r}, expected {word}"
        return line[1]

    def ask(self, command: str, word: str) -> str:
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.read(word)

    def stop(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(60)


def phone(state: Path, *args: str, **kw) -> subprocess.Popen:
    return subprocess.Popen([str(PHONE), "bench", *args, "--state", str(state)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kw)


def report(label: str, value: str, target: str, met: bool | None) -> None:
    verdict = "" if met is None else ("met" if met else "MISSED")
    print(f"{label:44} {value:>16}  {target} {verdict}")


def handshakes(tmp: Path) -> None:
    state = tmp / "hs.json"
    host = Host(state)
    try:
        out = subprocess.run([str(PHONE), "bench", "handshakes", "--state", str(state),
                              "--count", "20000", "--concurrency", "64"],
                             check=True, capture_output=True, text=True).stdout
    finally:
        host.stop()
    import json
    r = json.loads(out)
    report("trusted handshakes (connect/Hello/Welcome/close)", f"{r['per_second']:.0f} /s",
           ">= 5000/s", r["per_second"] >= 5000 and r["failed"] == 0)


def latency(tmp: Path) -> None:
    state = tmp / "lat.json"
    host = Host(state)
    rounds = 40
    p = phone(state, "receive", "--count", str(rounds))
    try:
        assert p.stdout.readline().strip() == "ready"
        samples = []
        for _ in range(rounds):
            sent = int(host.ask(f"broadcast {MIB}", "sent"))
            word, recv, size = p.stdout.readline().split()
            assert word == "recv" and int(size) == MIB
            samples.append((int(recv) - sent) / 1e6)
            time.sleep(0.01)
        p.wait(30)
    finally:
        host.stop()
    median = statistics.median(samples)
    report("1 MiB clip, broadcast to phone plaintext", f"median {median:.2f} ms", "<= 3 ms",
           median <= 3.0)
    print(f"{'':44} {'':>16}  (min {min(samples):.2f}, max {max(samples):.2f}, {rounds} clips)")


def cpu_ns(pid: int) -> int:
    """CPU time of every live thread of a process (schedstat), in nanoseconds."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def fanout(tmp: Path) -> None:
    state = tmp / "fan.json"
    host = Host(state)
    phones = 1000
    p = phone(state, "hold", "--count", str(phones))
    try:
        assert p.stdout.readline().split() == ["ready", str(phones)]
        while int(host.ask("connected", "connected")) < phones:
            time.sleep(0.1)
        times, host_cpu, phone_cpu = [], [], []
        for _ in range(5):
            h0, p0 = cpu_ns(host.proc.pid), cpu_ns(p.pid)
            sent = int(host.ask("broadcast 65536", "sent"))
            word, done = p.stdout.readline().split()
            assert word == "all"
            times.append((int(done) - sent) / 1e6)
            # Where the time goes: the desktop side and the phones' process.
            host_cpu.append((cpu_ns(host.proc.pid) - h0) / 1e6)
            phone_cpu.append((cpu_ns(p.pid) - p0) / 1e6)
        # The same bytes through the AEAD alone: one 64 KiB envelope per phone.
        aead = statistics.median(
            int(host.ask(f"aead {65536 + 80} {phones}", "aead")) / 1e6 for _ in range(3))
    finally:
        p.stdin.close()
        p.wait(30)
        host.stop()
    fan = statistics.median(times)
    report("64 KiB clip to 1,000 phones (fan-out)", f"{fan:.1f} ms", f"= {fan / aead:.1f} x pure "
           f"AEAD ({aead:.1f} ms), <= 2 x", fan / aead <= 2)
    hc, pc = statistics.median(host_cpu), statistics.median(phone_cpu)
    print(f"{'':44} {'':>16}  CPU per fan-out: desktop {hc:.1f} ms = {hc / aead:.1f} x AEAD,")
    print(f"{'':44} {'':>16}  the 1,000 phones (one thread) {pc:.1f} ms = {pc / aead:.1f} x AEAD")


def rss(tmp: Path) -> None:
    state = tmp / "rss.json"
    host = Host(state)
    phones = 10000
    try:
        before = int(host.ask("rss", "rss"))
        p = phone(state, "hold", "--count", str(phones))
        line = p.stdout.readline().split()
        assert line == ["ready", str(phones)], line
        while int(host.ask("connected", "connected")) < phones:
            time.sleep(0.2)
        after = int(host.ask("rss", "rss"))
        p.stdin.close()
        p.wait(60)
    finally:
        host.stop()
    per = (after - before) / phones
    report("RSS per idle authenticated connection", f"{per:.1f} KiB", "<= 32 KiB", per <= 32)
    print(f"{'':44} {'':>16}  ({before} KiB before, {after} KiB with {phones} phones)")


def main() -> None:
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        print("server figures (loopback; the phones run in another process on one thread)")
        chosen = sys.argv[2:] or ["handshakes", "latency", "fanout", "rss"]
        for name in chosen:
            globals()[name](tmp)


if __name__ == "__main__":
    main()
