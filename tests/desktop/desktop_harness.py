"""Helpers of the desktop suite: the program under Xvfb, inside a network namespace of its own.

Every process of a test (Xvfb, trayer, the session bus and key ring, vesk, the
test phone, xclip, xdotool) runs in one `unshare --net` namespace with only
loopback up, so nothing the server advertises or accepts leaves the machine.
"""

from __future__ import annotations

import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import IO, Callable, Optional

import pytest
from _pytest.outcomes import Failed
from vesk_host import PHONE, PY, SYSTEM_PATH, build_path

PAIRING_TITLE = "Vesk — Associer un téléphone"
PHONES_TITLE = "Vesk — Téléphones associés"

# Clicks on a tray icon come as a person's do. Apart: Qt takes two presses of
# one button on one spot within QStyleHints::mouseDoubleClickInterval (400 ms
# by default) for a double click, never delivers the second as a press, and
# its tray icon ignores a right-button double click. Held: under Wine a press
# and a release in one instant let the activation that follows close the
# menu the press opened.
TRAY_CLICK_GAP = 0.5
CLICK_HOLD = 0.2
_last_tray_click = 0.0


class WaitTimedOut(Failed):
    """A wait_for that ran out of time (a test failure, which callers that
    retry a slow start can tell from any other)."""


def wait_for(what: str, probe: Callable[[], object], timeout: float = 15.0, every: float = 0.1,
             seen: Callable[[], str] = lambda: ""):
    """Polls `probe` until it answers something truthy; fails with `what` and
    with what `seen` reports. `probe` must not block: read a process's output
    through `Lines`."""
    end = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise WaitTimedOut(f"timed out waiting for {what} {seen()}".rstrip(), pytrace=False)
        time.sleep(every)


class Lines:
    """The lines of a text stream, read by a thread of their own, so that a
    wait for the next line can time out."""

    def __init__(self, stream: IO[str]) -> None:
        self._queue: queue.Queue = queue.Queue()
        self.seen: list[str] = []
        threading.Thread(target=self._pump, args=(stream,), daemon=True,
                         name="lines").start()

    def _pump(self, stream: IO[str]) -> None:
        for line in stream:
            self._queue.put(line)
        self._queue.put(None)

    def next(self, what: str, timeout: float = 15.0) -> str:
        """The next line; fails with `what` when none comes in time or the stream ends."""
        try:
            line = self._queue.get(timeout=timeout)
        except queue.Empty:
            raise WaitTimedOut(f"timed out waiting for {what} (lines so far: {self.seen})",
                               pytrace=False) from None
        if line is None:
            self._queue.put(None)
            pytest.fail(f"the output ended while waiting for {what} (lines: {self.seen})",
                        pytrace=False)
        self.seen.append(line)
        return line


# QR codes only: zbar's other symbologies now and then read a stray barcode
# out of the code's modules and print it on a second line.
ZBAR = ["zbarimg", "-q", "--raw", "-Sdisable", "-Sqrcode.enable"]
# Closer and sharper views of a screenshot. A code that reads only in one of
# them is a fault of the window (a phone's camera sees what the screen
# shows), so they only explain a failure.
ENHANCED_VIEWS = {"200 %": ["-resize", "200%"],
                  "200 % with threshold": ["-resize", "200%", "-threshold", "50%"],
                  "300 % with threshold": ["-resize", "300%", "-threshold", "50%"]}


def qr_diagnostics(run: Callable[[list[str]], str], shot: Path) -> str:
    """Which enhanced views of `shot` zbar reads, for a failure message."""
    found = []
    for name, steps in ENHANCED_VIEWS.items():
        view = shot.with_suffix(f".{name.replace(' ', '-').replace('%', 'pc')}.png")
        subprocess.run(["convert", str(shot), *steps, str(view)], timeout=60)
        text = run([*ZBAR, str(view)]).strip()
        found.append(f"{name}: {'reads ' + repr(text[:60]) if text else 'unreadable'}")
    return "the code at 1x is unreadable; enhanced views: " + "; ".join(found)


@pytest.fixture(scope="session")
def vesk_binary() -> Path:
    path = build_path() / "vesk-desktop" / "vesk"
    if not path.exists():
        pytest.fail(f"{path} is missing: build it first (`make build`, or set VESK_BUILD)")
    return path


class Netns:
    """A network and mount namespace held open by a sleeping process."""

    def __init__(self) -> None:
        # X11 sockets of this namespace's displays stay private too: other
        # programs on the machine asking for the same display number must not
        # reach this Xvfb through the shared /tmp.
        private_x = ("mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix"
                     " && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec sleep infinity")
        self.holder = subprocess.Popen(["unshare", "--net", "--mount", "--propagation", "private",
                                        "--", "sh", "-c", private_x])
        own = os.readlink("/proc/self/ns/net")
        wait_for("the namespace", lambda: self._ns() not in (None, own) and self._private_x(),
                 timeout=5)
        subprocess.run(self.wrap(["ip", "link", "set", "lo", "up"]), check=True)

    def _ns(self) -> Optional[str]:
        try:
            return os.readlink(f"/proc/{self.holder.pid}/ns/net")
        except OSError:
            return None

    def _private_x(self) -> bool:
        try:
            with open(f"/proc/{self.holder.pid}/mounts") as f:
                return any(" /tmp/.X11-unix tmpfs " in line for line in f)
        except OSError:
            return False

    def wrap(self, argv: list[str]) -> list[str]:
        # -r -w: entering a mount namespace resets the root and working
        # directories; in a chroot (the Debian 13 root) the holder's are kept.
        return ["nsenter", "-t", str(self.holder.pid), "-n", "-m", "-r", "-w", "--", *argv]

    def close(self) -> None:
        self.holder.kill()
        self.holder.wait()


class Desktop:
    """An X display (with or without a notification area) in a namespace, and
    the means to drive it."""

    def __init__(self, ns: Netns, home: Path, with_tray: bool) -> None:
        self.ns = ns
        self.home = home
        self.procs: list[subprocess.Popen] = []
        runtime = home / "runtime"
        runtime.mkdir(mode=0o700)
        self.env = {
            "PATH": SYSTEM_PATH,
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / "data"),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_RUNTIME_DIR": str(runtime),
            # xdotool cannot match titles with "—" otherwise.
            "LC_ALL": "C.UTF-8",
        }
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ns.wrap(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp",
                     "-screen", "0", "1024x768x24"]),
            pass_fds=(write_fd,), stderr=subprocess.DEVNULL, env=self.env, start_new_session=True)
        self.procs.append(xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.close()
            pytest.fail("Xvfb did not start")
        self.env["DISPLAY"] = f":{number}"
        if with_tray:
            try:
                self._start_trayer()
            except BaseException:
                # The fixture never yields: nothing of this display may outlive it.
                self.close()
                raise

    def _start_trayer(self) -> None:
        """trayer, and its panel on the display. A trayer that exits before
        its panel shows is started again (twice at most); what it said is
        kept in the home folder and shown when the panel never comes."""
        log_path = self.home / "trayer.log"
        for _ in range(3):
            with open(log_path, "ab") as log:
                trayer = self.spawn(["trayer", "--edge", "top", "--align", "right",
                                     "--widthtype", "request"], stdout=log, stderr=log)

            def shown_or_gone() -> bool:
                return ('"panel"' in self.x(["xwininfo", "-root", "-tree"])
                        or trayer.poll() is not None)

            wait_for("trayer's panel", shown_or_gone,
                     seen=lambda: f"(trayer said: {log_path.read_text(errors='replace')[-500:]!r})")
            if trayer.poll() is None:
                return
        pytest.fail(f"trayer exited three times: {log_path.read_text(errors='replace')[-1000:]}")

    def spawn(self, argv: list[str], **kw) -> subprocess.Popen:
        # Each in a process group of its own, so close() also reaches what it
        # started (dbus-run-session's bus and key ring, xclip's server).
        p = subprocess.Popen(self.ns.wrap(argv), env=self.env, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def x(self, argv: list[str], check: bool = False, input: Optional[bytes] = None) -> str:
        r = subprocess.run(self.ns.wrap(argv), env=self.env, capture_output=True, input=input,
                           timeout=30)
        if check and r.returncode != 0:
            pytest.fail(f"{argv} failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
        return r.stdout.decode("utf-8", errors="replace")

    # -- the program

    def start_vesk(self, binary: Path, *args: str) -> subprocess.Popen:
        """vesk in its own session bus with an unlocked key ring; the bus and
        the key ring end with it, and its exit status is passed on. Its output
        goes to `vesk_output` (a pipe nobody read would fill and block it)."""
        script = ("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                  ' && exec "$0" "$@"')
        self.vesk_output = self.home / "vesk-output.log"
        with open(self.vesk_output, "ab") as log:
            return self.spawn(["dbus-run-session", "--", "sh", "-c", script, str(binary), *args],
                              stdout=log, stderr=log)

    def vesk_said(self) -> str:
        try:
            return self.vesk_output.read_text(errors="replace")[-4000:]
        except (AttributeError, OSError):
            return ""

    # -- windows and the tray

    def windows(self, title: str) -> list[str]:
        return self.x(["xdotool", "search", "--name", f"^{re.escape(title)}$"]).split()

    def click_tray(self, x: int, y: int, button: int = 3) -> None:
        """Clicks the tray icon at (x, y): held, and never within
        TRAY_CLICK_GAP of the previous click on a tray icon."""
        global _last_tray_click
        wait = _last_tray_click + TRAY_CLICK_GAP - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        try:
            self.x(["xdotool", "mousemove", str(x), str(y), "mousedown", str(button),
                    "sleep", str(CLICK_HOLD), "mouseup", str(button)], check=True)
        finally:
            _last_tray_click = time.monotonic()

    def tray_icon(self) -> Optional[tuple[int, int]]:
        """Centre of the icon embedded under trayer's panel, if any."""
        tree = self.x(["xwininfo", "-root", "-tree"]).splitlines()
        for i, line in enumerate(tree):
            if '"panel": ("panel" "trayer")' not in line:
                continue
            depth = len(line) - len(line.lstrip())
            for sub in tree[i + 1:]:
                if sub.strip() and len(sub) - len(sub.lstrip()) <= depth:
                    break
                m = re.search(r'"vesk": \("vesk" "vesk"\)\s+(\d+)x(\d+)\S*\s+\+(-?\d+)\+(-?\d+)',
                              sub)
                if m:
                    w, h, x, y = map(int, m.groups())
                    return x + w // 2, y + h // 2
        return None

    def pairing_link(self) -> str:
        """Reads the QR code of the pairing window, as a phone's camera would."""
        windows = wait_for("the pairing window", lambda: self.windows(PAIRING_TITLE))
        shot = self.home / "pairing.png"

        def scan() -> str:
            self.x(["import", "-window", windows[0], str(shot)])
            return self.x([*ZBAR, str(shot)]).strip()

        def seen() -> str:
            kept = Path(tempfile.gettempdir()) / f"vesk-pairing-{os.getpid()}.png"
            shutil.copy(shot, kept)
            return f"(windows {windows}; last screenshot {kept}; {qr_diagnostics(self.x, kept)})"

        return wait_for("a QR code that reads as shown", scan, seen=seen)

    # -- clipboard and phone

    def set_clipboard(self, text: str) -> None:
        # xclip leaves a child serving the selection: it must not hold our pipes.
        r = subprocess.run(self.ns.wrap(["xclip", "-selection", "clipboard", "-i"]),
                           env=self.env, input=text.encode(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
        assert r.returncode == 0, "xclip could not take the clipboard"

    def clipboard(self) -> str:
        return self.x(["xclip", "-selection", "clipboard", "-o"])

    def phone(self, *args: str, **kw) -> subprocess.Popen:
        state = self.home / "phone.json"
        return self.spawn([PY, str(PHONE), args[0], *args[1:], "--state", str(state),
                           "--host", "127.0.0.1"], stdout=subprocess.PIPE, text=True, **kw)

    def phone_run(self, *args: str) -> list[dict]:
        p = self.phone(*args)
        out, _ = p.communicate(timeout=30)
        assert p.returncode == 0, f"phone {args[0]} failed: {out}"
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def close(self) -> None:
        for p in reversed(self.procs):
            self._signal(p, signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._signal(p, signal.SIGKILL)
                p.wait()

    @staticmethod
    def _signal(p: subprocess.Popen, sig: int) -> None:
        try:
            os.killpg(p.pid, sig)
        except ProcessLookupError:
            pass


@pytest.fixture
def netns():
    ns = Netns()
    yield ns
    ns.close()


@pytest.fixture
def home():
    path = Path(tempfile.mkdtemp(prefix="vesk-desktop-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def desktop(netns, home):
    d = Desktop(netns, home, with_tray=True)
    yield d
    d.close()


@pytest.fixture
def bare_desktop(netns, home):
    d = Desktop(netns, home, with_tray=False)
    yield d
    d.close()
