#!/usr/bin/python3
"""The figures scripts/bench.sh needs beyond server_bench.py and idle.sh,
written to OUT_JSON for bench/report.py:

- X25519 ops/s (openssl speed, before and after), the limit of handshakes/s
- every sample of the 1 MiB clip latency (bench host to `vesk-phone bench
  receive`), for the distribution plot
- RSS per authenticated connection vs per connection that never says Hello,
  on the headless host tools/vesk-serve (the service bridge the desktop runs)

usage: system_bench.py BUILD_DIR OUT_JSON
"""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "reliability"))
from reliability_support import LOOPBACK, RawWs, ServeProcess, rss_kib  # noqa: E402

MIB = 1 << 20


def openssl_x25519_ops() -> float:
    out = subprocess.run(["openssl", "speed", "-seconds", "2", "-mr", "ecdhx25519"],
                         capture_output=True, text=True).stdout
    return float([line for line in out.splitlines() if line.startswith("+F5:")][-1].split(":")[3])


class Host:
    def __init__(self, build: Path, tmp: Path):
        self.build = build
        self.tmp = tmp
        self.serve = ServeProcess(build / "tools/vesk-serve", tmp / "data",
                                  ["--port", "0", "--no-advertise", "--hosts", LOOPBACK],
                                  tmp / "serve.stderr")
        self.serve.port = self.serve.wait_for("listening")["port"]
        self.state = tmp / "phone.json"
        link = self.serve.begin_pairing()
        subprocess.run([str(build / "tools/vesk-phone"), "pair", link, "--name", "Banc",
                        "--state", str(self.state)], check=True, capture_output=True, timeout=30)

    def phone(self, *args: str) -> subprocess.Popen:
        return subprocess.Popen([str(self.build / "tools/vesk-phone"), "bench", *args,
                                 "--state", str(self.state)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)

    def stop(self) -> None:
        self.serve.stop()


def latency_samples(build: Path, tmp: Path, clips: int) -> list[float]:
    """Milliseconds from the bench host's broadcast to the phone's opened clip."""
    state = tmp / "latency.json"
    host = subprocess.Popen([str(build / "bench/vesk-bench-server-host"), "--phone-state", str(state)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert host.stdout.readline().split()[0] == "listening"
        p = subprocess.Popen([str(build / "tools/vesk-phone"), "bench", "receive", "--count",
                              str(clips), "--state", str(state)], stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "ready"
        samples = []
        for _ in range(clips):
            host.stdin.write(f"broadcast {MIB}\n")
            host.stdin.flush()
            word, sent = host.stdout.readline().split()
            fields = p.stdout.readline().split()
            assert word == "sent" and fields[0] == "recv" and int(fields[2]) == MIB, fields
            samples.append((int(fields[1]) - int(sent)) / 1e6)
            time.sleep(0.01)
        p.wait(30)
        return samples
    finally:
        host.stdin.close()
        host.wait(60)


def authenticated_rss_per_connection(host: Host, phones: int) -> float:
    before = rss_kib(host.serve.proc.pid)
    p = host.phone("hold", "--count", str(phones))
    assert p.stdout.readline().split() == ["ready", str(phones)]
    time.sleep(0.5)
    held = rss_kib(host.serve.proc.pid)
    p.stdin.close()
    p.wait(60)
    return round((held - before) / phones, 1)


def idle_rss_per_connection(host: Host, count: int) -> float:
    before = rss_kib(host.serve.proc.pid)
    idle = [RawWs(host.serve.port) for _ in range(count)]
    time.sleep(0.5)
    after = rss_kib(host.serve.proc.pid)
    for ws in idle:
        ws.close()
    return round((after - before) / count, 1)


def main() -> int:
    build, out = Path(sys.argv[1]).resolve(), Path(sys.argv[2])
    results: dict = {"x25519_ops_per_s_before": openssl_x25519_ops()}
    with tempfile.TemporaryDirectory(prefix="vesk-bench-") as tmp:
        results["latency_1mib_ms"] = latency_samples(build, Path(tmp), 100)
        results["x25519_ops_per_s_after"] = openssl_x25519_ops()
        # A fresh host for each: memory freed by the first batch would be
        # reused by the second and hide its cost.
        for name, measure in (("rss_kib_per_authenticated_connection",
                               authenticated_rss_per_connection),
                              ("rss_kib_per_silent_connection", idle_rss_per_connection)):
            folder = Path(tmp) / name
            folder.mkdir()
            host = Host(build, folder)
            try:
                results[name] = measure(host, 500)
            finally:
                host.stop()
    results["machine"] = {
        "cpu": next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                     if l.startswith("model name")), "?"),
        "cores": os.cpu_count(), "kernel": os.uname().release,
        "load_average": os.getloadavg(), "host": socket.gethostname(),
    }
    out.write_text(json.dumps(results, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
