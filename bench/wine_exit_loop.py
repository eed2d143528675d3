"""vesk-serve.exe or vesk.exe under Wine, started and stopped many times,
each run with a clip each way and a live connection at exit: counts the runs
whose exit was not clean (a fault, a non-zero status, no exit).

vesk-serve.exe: each run pairs a phone, and its input ends with the phone
still connected. vesk.exe (--desktop): on an X display with a notification
area (Xvfb, trayer, Wine's tray), the phone pairs once from the QR code;
then each run starts vesk.exe, a phone listens, a text copied on the X side
reaches it through the Win32 monitor, the phone's text lands on the
clipboard, and "Quitter Vesk" is chosen from the tray menu with the phone
still connected.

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
# vesk.exe: how long a text may take to cross the clipboard.
SYNC = 15.0


class Lines:
    """A process's output lines, read on a thread of their own."""

    def __init__(self, stream) -> None:
        self.q: queue.Queue = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream) -> None:
        for line in stream:
            self.q.put(line)
        self.q.put(None)

    def event(self, name: str, timeout: float = ANSWER) -> dict:
        while True:
            try:
                line = self.q.get(timeout=timeout)
            except queue.Empty:
                raise RuntimeError(f"no {name!r} event within {timeout:.0f} s") from None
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
    if status != 0 or faulted(said):
        return False, f"exit status {status}; stderr: {said[-3000:]}"
    return True, ""


def faulted(said: str) -> bool:
    return ("Unhandled" in said or "page fault" in said or "exception" in said.lower()
            or "err:heap" in said)


class DesktopLoop:
    """vesk.exe on one Wine desktop (display, tray, Wine session) for all runs."""

    def __init__(self, exe: Path, home: Path) -> None:
        sys.path[:0] = [str(REPO / "tests" / d) for d in ("windows", "desktop", "support")]
        from test_windows_desktop import WineDesktop  # noqa: E402
        from desktop_harness import PAIRING_TITLE, wait_for  # noqa: E402
        self.wait_for, self.pairing_title = wait_for, PAIRING_TITLE
        self.exe, self.home = exe, home
        self.d = WineDesktop(home)
        self.runs = 0
        self.unsynced = 0

    def close(self) -> None:
        self.d.close()

    def start(self, *args: str) -> tuple[subprocess.Popen, Path]:
        self.runs += 1
        err_path = self.home / f"vesk-{self.runs}.stderr"
        with open(err_path, "wb") as err:
            vesk = self.d.spawn(["wine", str(self.exe), *args], stdout=subprocess.DEVNULL,
                                stderr=err)
        return vesk, err_path

    def pair(self) -> None:
        """Once: the phone pairs from the QR code, then vesk.exe quits."""
        vesk, err_path = self.start("--appairage")
        self.wait_for("the pairing window", lambda: self.d.windows(self.pairing_title),
                      timeout=90)
        [paired] = self.d.phone_run("pair", self.d.pairing_link(), "--name", "Boucle")
        if paired.get("event") != "paired":
            raise RuntimeError(f"pairing failed: {paired}")
        status = self.d.quit_from_menu(vesk)
        if status != 0 or faulted(err_path.read_text(errors="replace")):
            raise RuntimeError(f"the pairing run exited {status}: "
                               f"{err_path.read_text(errors='replace')[-3000:]}")

    def one_run(self, i: int) -> tuple[bool, str]:
        vesk, err_path = self.start()
        listener = None
        try:
            self.wait_for("the tray icon", self.d.tray_icons, timeout=ANSWER)
            # The server may come a moment after the icon.
            self.wait_for("a trusted ping", lambda: self._ping_ok(), timeout=ANSWER)
            # Its line on the 4403 of the exit is expected: it is not kept.
            listener = self.d.phone("listen", "--commands", stdin=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            heard = Lines(listener.stdout)
            heard.event("connected")
            self.sync(i, heard, listener)
            # Quit with the phone still connected.
            status = self.d.quit_from_menu(vesk)
        except Exception as e:  # a hang or a harness failure counts as a fault
            vesk.kill()
            vesk.wait()
            return False, f"no clean run: {e}; stderr: {err_path.read_text(errors='replace')[-3000:]}"
        finally:
            if listener is not None:
                listener.kill()
                listener.wait()
        said = err_path.read_text(errors="replace")
        err_path.unlink()
        if status != 0 or faulted(said):
            return False, f"exit status {status}; stderr: {said[-3000:]}"
        return True, ""

    def sync(self, i: int, heard: "Lines", listener: subprocess.Popen) -> None:
        """A text each way, so that the monitor and the service are busy
        before the exit. What this counts is the exit: a text that does not
        arrive (Wine's X clipboard bridge stops now and then, for the rest of
        the session) is counted apart, and the run goes on to its exit."""
        try:
            self.d.set_clipboard(f"copié côté X {i}")
            if heard.event("clip", timeout=SYNC)["text"] != f"copié côté X {i}":
                raise RuntimeError("the phone got another text")
            listener.stdin.write(json.dumps({"cmd": "send", "text": f"du téléphone {i}"}) + "\n")
            listener.stdin.flush()
            self.wait_for("the phone's text on the clipboard",
                          lambda: self.d.clipboard() == f"du téléphone {i}", timeout=SYNC)
        except Exception as e:
            self.unsynced += 1
            print(f"run {i}: the clipboard did not carry a text ({e}); its exit is still counted",
                  flush=True)

    def _ping_ok(self) -> bool:
        p = self.d.phone("ping")
        p.communicate(timeout=ANSWER)
        return p.returncode == 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("exe", type=Path, help="vesk-serve.exe, or vesk.exe with --desktop")
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--desktop", action="store_true", help="exe is vesk.exe")
    args = parser.parse_args()
    faults = 0
    loop = None
    if args.desktop:
        home = Path(tempfile.mkdtemp(prefix="vesk-exit-desktop-"))
        loop = DesktopLoop(args.exe, home)
    try:
        if loop is not None:
            loop.pair()
        for i in range(1, args.runs + 1):
            if loop is not None:
                ok, why = loop.one_run(i)
            else:
                with tempfile.TemporaryDirectory(prefix="vesk-exit-") as work:
                    ok, why = one_run(args.exe, Path(work))
            if not ok:
                faults += 1
                print(f"run {i}: {why}", flush=True)
            elif i % 10 == 0:
                print(f"wine-exit-loop: {i} runs, {faults} faults so far", flush=True)
    finally:
        if loop is not None:
            loop.close()
    unsynced = f" ({loop.unsynced} runs where the clipboard did not carry a text)" if loop else ""
    print(f"wine-exit-loop: {args.exe.name}, {args.runs} runs, {faults} faults{unsynced}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
