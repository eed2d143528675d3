#!/usr/bin/python3
"""Server benchmarks over loopback: vesk-bench-server-host is the desktop,
`vesk-phone bench` the phones. Prints each figure with its target.

usage: server_bench.py BUILD_DIR [handshakes|latency|fanout|fanout_listeners|rss|rss_listeners ...]
       (default: all). BENCH_WORKERS=N runs the host on N worker threads rather than
       the service's own count.

The phones of the fan-out and RSS rows get past the admission of unproven
connections in one of two ways, each a row: they prove their key (a Ping once
welcomed, from 127.0.0.1), or they only listen, each from an address of its own
(127.10.x.y), as many as the host admits unproven (its `unproven_total`). A row
whose set-up is not reached within SETUP_S stops with a message, the other rows
still run, and the exit status is 1.
"""

from __future__ import annotations

import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

build = Path(sys.argv[1]).resolve()
HOST = build / "bench" / "vesk-bench-server-host"
PHONE = build / "tools" / "vesk-phone"
MIB = 1 << 20
# The longest wait for a set-up step (phones connected, a clip at every phone).
SETUP_S = 60.0


class SetupFailed(Exception):
    pass


class Lines:
    """A process's output lines, read on a thread of their own, so that every
    wait has a time limit."""

    def __init__(self, proc: subprocess.Popen, who: str):
        self.proc, self.who = proc, who
        self.q: queue.Queue = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self) -> None:
        for line in self.proc.stdout:
            self.q.put(line)
        self.q.put(None)

    def next(self, what: str, timeout: float = SETUP_S) -> list[str]:
        try:
            line = self.q.get(timeout=timeout)
        except queue.Empty:
            raise SetupFailed(f"{self.who}: no {what} within {timeout:.0f} s") from None
        if line is None:
            raise SetupFailed(f"{self.who} ended (status {self.proc.wait()}) before {what}")
        return line.split()


class Host:
    def __init__(self, state: Path):
        workers = os.environ.get("BENCH_WORKERS")
        self.proc = subprocess.Popen([str(HOST), "--phone-state", str(state),
                                      *(["--workers", workers] if workers else [])],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.out = Lines(self.proc, "the bench host")
        line = self.out.next("'listening' line")
        # The previous tree's host, which the A/B rows run, says no worker
        # count: its fan-out phones would run on one thread, as they did then.
        if line[:1] != ["listening"] or len(line) not in (2, 3):
            raise SetupFailed(f"the bench host said {line!r}, expected listening PORT WORKERS")
        self.port = int(line[1])
        self.workers = int(line[2]) if len(line) == 3 else 1

    def read(self, word: str) -> str:
        line = self.out.next(f"{word!r} answer")
        if not line or line[0] != word:
            raise SetupFailed(f"the bench host said {line!r}, expected {word}")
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
                             check=True, capture_output=True, text=True, timeout=2 * SETUP_S).stdout
    except subprocess.TimeoutExpired:
        raise SetupFailed(f"20,000 handshakes not done in {2 * SETUP_S:.0f} s") from None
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
    lines = Lines(p, "the phone")
    try:
        if lines.next("'ready' line") != ["ready"]:
            raise SetupFailed("the phone was not welcomed")
        samples = []
        for _ in range(rounds):
            sent = int(host.ask(f"broadcast {MIB}", "sent"))
            word, recv, size = lines.next("clip")
            assert word == "recv" and int(size) == MIB
            samples.append((int(recv) - sent) / 1e6)
            time.sleep(0.01)
        p.wait(30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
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


def hold(host: Host, state: Path, phones: int, listeners: bool,
         threads: int = 1) -> tuple[subprocess.Popen, Lines]:
    """`phones` trusted phones held open on `threads` threads, proven (a Ping
    each) or listeners from as many addresses; answers once the host counts
    them all."""
    how = ["--addresses", str(phones)] if listeners else ["--ping", "1"]
    p = phone(state, "hold", "--count", str(phones), "--threads", str(threads), *how)
    lines = Lines(p, "the phones")
    ready = lines.next("'ready' line")
    if ready != ["ready", str(phones)]:
        raise SetupFailed(f"the phones said {ready!r}, expected ready {phones}")
    deadline = time.monotonic() + SETUP_S
    while (n := int(host.ask("connected", "connected"))) < phones:
        if time.monotonic() > deadline:
            raise SetupFailed(f"the host counts {n} of the {phones} phones after {SETUP_S:.0f} s")
        time.sleep(0.1)
    return p, lines


def end_phones(p: subprocess.Popen | None) -> None:
    if p is None:
        return
    p.stdin.close()
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def listeners_count(tmp: Path) -> int:
    host = Host(tmp / "limits.json")
    try:
        return int(host.ask("limit unproven_total", "limit"))
    finally:
        host.stop()


def fan_out_row(tmp: Path, phones: int, listeners: bool, label: str) -> None:
    state = tmp / "fan.json"
    host = Host(state)
    p = None
    try:
        # The phones open every frame: on as many threads as the desktop
        # seals them, so that the wall time is not one thread's CPU.
        p, lines = hold(host, state, phones, listeners, host.workers)
        times, host_cpu, phone_cpu = [], [], []
        for _ in range(5):
            h0, p0 = cpu_ns(host.proc.pid), cpu_ns(p.pid)
            sent = int(host.ask("broadcast 65536", "sent"))
            word, done = lines.next("clip at every phone")
            assert word == "all"
            times.append((int(done) - sent) / 1e6)
            # Where the time goes: the desktop side and the phones' process.
            host_cpu.append((cpu_ns(host.proc.pid) - h0) / 1e6)
            phone_cpu.append((cpu_ns(p.pid) - p0) / 1e6)
        # The same bytes through the AEAD alone: one 64 KiB envelope per phone.
        aead = statistics.median(
            int(host.ask(f"aead {65536 + 80} {phones}", "aead")) / 1e6 for _ in range(3))
    finally:
        end_phones(p)
        host.stop()
    fan = statistics.median(times)
    report(label, f"{fan:.1f} ms", f"= {fan / aead:.1f} x pure "
           f"AEAD ({aead:.1f} ms), <= 2 x", fan / aead <= 2)
    hc, pc = statistics.median(host_cpu), statistics.median(phone_cpu)
    threads = "one thread" if host.workers == 1 else f"{host.workers} threads"
    print(f"{'':44} {'':>16}  CPU per fan-out: desktop ({threads}) {hc:.1f} ms = "
          f"{hc / aead:.1f} x AEAD,")
    print(f"{'':44} {'':>16}  the {phones:,} phones ({threads}) {pc:.1f} ms = "
          f"{pc / aead:.1f} x AEAD; the AEAD on one thread")


def fanout(tmp: Path) -> None:
    fan_out_row(tmp, 1000, False, "64 KiB clip to 1,000 phones (fan-out)")


def fanout_listeners(tmp: Path) -> None:
    n = listeners_count(tmp)
    fan_out_row(tmp, n, True, f"the same to {n} listeners, 1 per address")


def rss_row(tmp: Path, phones: int, listeners: bool, label: str) -> None:
    state = tmp / "rss.json"
    host = Host(state)
    p = None
    try:
        before = int(host.ask("rss", "rss"))
        p, _ = hold(host, state, phones, listeners)
        after = int(host.ask("rss", "rss"))
    finally:
        end_phones(p)
        host.stop()
    per = (after - before) / phones
    report(label, f"{per:.1f} KiB", "<= 32 KiB", per <= 32)
    print(f"{'':44} {'':>16}  ({before} KiB before, {after} KiB with {phones:,} phones)")


def rss(tmp: Path) -> None:
    rss_row(tmp, 10000, False, "RSS per idle authenticated connection")


def rss_listeners(tmp: Path) -> None:
    n = listeners_count(tmp)
    rss_row(tmp, n, True, f"the same, {n} listeners, 1 per address")


def main() -> int:
    failed = 0
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        print("server figures (loopback; the phones run in another process on one thread, "
              "a fan-out's on as many as the host's workers)")
        chosen = sys.argv[2:] or ["handshakes", "latency", "fanout", "fanout_listeners", "rss",
                                  "rss_listeners"]
        for name in chosen:
            try:
                globals()[name](tmp)
            except SetupFailed as e:
                failed += 1
                report(f"{name}: NOT MEASURED", "", str(e), False)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
