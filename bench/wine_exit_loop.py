"""vesk-serve.exe under Wine, started and stopped many times, each run with a
phone that pairs, a clip each way and a live connection at exit: counts the
runs whose exit was not clean (a fault, a non-zero status, no exit).

Run by scripts/wine-exit-loop.sh, which makes the network namespace, the Wine
prefix and its wineserver. Prints one line per faulty run and a summary line:
  wine-exit-loop: N runs, F faults
"""

from __future__ import annotations

import argparse
import json
import queue
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
PY = "/usr/bin/python3"
PHONE = REPO / "tests" / "support" / "phone.py"
# A run waits this long at most for any one answer: a hang counts as a fault.
ANSWER = 60.0


class Lines:
    """A process's output lines, read on a thread of their own."""

    def __init__(self, stream) -> None:
        self.q: queue.Queue = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream) -> None:
        for line in stream:
            self.q.put(line)
        self.q.put(None)

    def event(self, name: str) -> dict:
        while True:
            line = self.q.get(timeout=ANSWER)
            if line is None:
                raise RuntimeError(f"output ended before {name!r}")
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if e.get("event") == name:
                return e


def one_run(exe: Path, work: Path) -> tuple[bool, str]:
    """True when vesk-serve.exe exited 0 with nothing said on stderr about a
    fault; otherwise False and what it said."""
    data = work / "data"
    state = work / "phone.json"
    err_path = work / "stderr.txt"
    with open(err_path, "wb") as err:
        host = subprocess.Popen(["wine", str(exe), "--data-dir", str(data), "--port", "0",
                                 "--no-advertise", "--name", "boucle"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                text=True, encoding="utf-8")
    phone = None
    try:
        out = Lines(host.stdout)
        port = out.event("listening")["port"]

        def say(cmd: dict) -> None:
            host.stdin.write(json.dumps(cmd) + "\n")
            host.stdin.flush()

        say({"cmd": "begin_pairing"})
        link = out.event("pairing")["link"]
        paired = subprocess.run([PY, str(PHONE), "pair", link, "--state", str(state),
                                 "--host", "127.0.0.1"], capture_output=True, text=True,
                                timeout=ANSWER)
        if paired.returncode != 0:
            raise RuntimeError(f"pairing failed: {paired.stdout}{paired.stderr}")
        out.event("paired")
        phone = subprocess.Popen([PY, str(PHONE), "listen", "--commands", "--state", str(state),
                                  "--host", "127.0.0.1", "--port", str(port)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        heard = Lines(phone.stdout)
        heard.event("connected")
        say({"cmd": "broadcast", "text": "vers le téléphone"})
        heard.event("clip")
        phone.stdin.write(json.dumps({"cmd": "send", "text": "vers l'ordinateur"}) + "\n")
        phone.stdin.flush()
        out.event("clip")
        # Exit with the phone still connected: the server closes it on the way out.
        host.stdin.close()
        status = host.wait(timeout=ANSWER)
    except (RuntimeError, queue.Empty, subprocess.TimeoutExpired) as e:
        host.kill()
        host.wait()
        return False, f"no clean run: {e}; stderr: {err_path.read_text(errors='replace')[-3000:]}"
    finally:
        if phone is not None:
            phone.kill()
            phone.wait()
    said = err_path.read_text(errors="replace")
    faulted = "Unhandled" in said or "page fault" in said or "exception" in said.lower()
    if status != 0 or faulted:
        return False, f"exit status {status}; stderr: {said[-3000:]}"
    return True, ""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("exe", type=Path, help="vesk-serve.exe")
    parser.add_argument("--runs", type=int, default=100)
    args = parser.parse_args()
    faults = 0
    for i in range(1, args.runs + 1):
        with tempfile.TemporaryDirectory(prefix="vesk-exit-") as work:
            ok, why = one_run(args.exe, Path(work))
        if not ok:
            faults += 1
            print(f"run {i}: {why}", flush=True)
        elif i % 10 == 0:
            print(f"wine-exit-loop: {i} runs, {faults} faults so far", flush=True)
    print(f"wine-exit-loop: {args.runs} runs, {faults} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
