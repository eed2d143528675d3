"""The whole program driven as a person drives it, on a private desktop.

Builds on the desktop suite's `Desktop` (Xvfb, trayer, xdotool, xclip inside a
namespace) and adds what a person does with their eyes and hands: reading the
screen (tesseract), clicking what a label names, scanning the QR code, and
phones in this process whose sockets live in the namespace.

Each `Session` is one network and mount namespace with loopback only, one X
display, one session bus with or without a key ring, and one temporary HOME.
`vesk` may be started, quit and started again inside it.
"""

from __future__ import annotations

import ctypes
import html
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unicodedata
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "desktop"))

from desktop_harness import (CLICK_HOLD, PAIRING_TITLE, PHONES_TITLE, ZBAR, Desktop,  # noqa: E402
                             WaitTimedOut, qr_diagnostics, wait_for)
from phone import PairingLink, PhoneClosed, SyncPhone, fingerprint  # noqa: E402
from vesk_host import PY, build_path  # noqa: E402

PREFERRED_PORT = 47823
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

__all__ = ["PAIRING_TITLE", "PHONES_TITLE", "PREFERRED_PORT", "PairingLink", "PhoneClosed",
           "Session", "fingerprint", "key", "link_of", "say", "wait_for"]


# --------------------------------------------------------------------------
# Narration: the demo prints what happens; the suite keeps quiet.

DEMO_DIR = os.environ.get("VESK_DEMO_DIR")


def say(text: str) -> None:
    if DEMO_DIR:
        print(f"  · {text}", flush=True)


def artifacts_dir() -> Path:
    """Where screenshots go: kept after the run, so failure messages can name them."""
    if DEMO_DIR:
        path = Path(DEMO_DIR)
    else:
        path = build_path() / "e2e-screens"
    path.mkdir(parents=True, exist_ok=True)
    return path.resolve()


def key(text: str) -> str:
    """Letters and digits only, without accents, in lower case: how a screen
    reading is compared, so that OCR's take on "…", "·" or "é" does not matter."""
    decomposed = unicodedata.normalize("NFKD", text.lower())
    return re.sub(r"[^a-z0-9]", "", "".join(c for c in decomposed if not unicodedata.combining(c)))


# --------------------------------------------------------------------------
# The namespace


class Namespace:
    """Network and mount namespaces held open by a sleeping process; loopback up."""

    def __init__(self) -> None:
        # The X11 socket folder is private too: clients that only know the
        # socket file (python-xlib) would otherwise reach another namespace's
        # display with the same number.
        script = ("mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix"
                  " && ip link set lo up && echo up && exec sleep infinity")
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "--", "sh", "-c", script],
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        if self.holder.stdout.readline().strip() != "up":
            pytest.fail("could not make a network namespace (unshare needs root)")
        self.net = os.readlink(f"/proc/{self.holder.pid}/ns/net")

    def wrap(self, argv: list[str]) -> list[str]:
        return ["nsenter", "-t", str(self.holder.pid), "-n", "-m", "--", *argv]

    def enter_net_on_this_thread(self) -> None:
        # A network namespace belongs to a thread: sockets this thread opens
        # from now on are on the namespace's loopback.
        fd = os.open(f"/proc/{self.holder.pid}/ns/net", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def members(self) -> list[int]:
        """Processes in the namespace besides the holder, daemons included."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.holder.pid:
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/net") == self.net:
                    pids.append(int(entry))
            except OSError:
                pass
        return pids

    def close(self) -> None:
        # Everything in it was started by this session, directly or as a
        # daemon of something it started (key ring, accessibility bus).
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in self.members():
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            end = time.monotonic() + 3
            while self.members() and time.monotonic() < end:
                time.sleep(0.05)
        self.holder.kill()
        self.holder.wait()


# --------------------------------------------------------------------------
# Reading the screen


@dataclass
class Word:
    text: str
    x: int  # centre, in screen coordinates
    y: int
    line: tuple[int, int, int]


class Screen:
    """One screenshot of a window (or of the root) and what OCR read on it."""

    SCALE = 3

    def __init__(self, session: "Session", window: str, name: str, light_on_dark: bool) -> None:
        self.path = session.shot_path(name)
        session.raise_window(window)
        session.x(["import", "-window", window, str(self.path)], check=True)
        self.origin = session.window_origin(window)
        self.words: list[Word] = []
        # A dark window as a whole (a menu in the dark theme) is light on dark.
        if not light_on_dark:
            mean = session.x(["convert", str(self.path), "-colorspace", "gray",
                              "-format", "%[fx:mean]", "info:"], check=True)
            light_on_dark = float(mean.strip() or 1) < 0.5
        # Light-on-dark parts (the hero card, primary buttons) read better
        # negated; such windows are read both ways.
        for negate in (False, True) if light_on_dark else (False,):
            self.words += session.ocr_words(self.path, negate, self.origin, self.SCALE)
        self.text = "\n".join(self._lines())

    def _lines(self) -> list[str]:
        lines: dict[tuple[int, int, int], list[str]] = {}
        for w in self.words:
            lines.setdefault(w.line, []).append(w.text)
        return [" ".join(ws) for ws in lines.values()]

    def has(self, text: str) -> bool:
        return key(text) in "|".join(key(line) for line in self.text.splitlines())

    def find(self, label: str, near_y: Optional[int] = None) -> Optional[Word]:
        """The first word of `label` where the words of a line spell it, nearest
        to `near_y` when given."""
        want = key(label)
        by_line: dict[tuple[int, int, int], list[Word]] = {}
        for w in self.words:
            by_line.setdefault(w.line, []).append(w)
        found = []
        for words in by_line.values():
            for i in range(len(words)):
                joined = ""
                for w in words[i:]:
                    joined += key(w.text)
                    if joined.startswith(want):
                        found.append(words[i])
                        break
                    if not want.startswith(joined):
                        break
        if near_y is not None:
            found.sort(key=lambda w: abs(w.y - near_y))
        return found[0] if found else None

    def describe(self) -> str:
        return f"screenshot {self.path}; it reads:\n{self.text}"


# --------------------------------------------------------------------------
# The session


class Session(Desktop):
    """One private desktop; `vesk` runs in it on a session bus of its own."""

    def __init__(self, name: str, vesk: Path, with_tray: bool = True,
                 with_keyring: bool = True) -> None:
        self.name = name
        self.vesk_binary = vesk
        self.shots = artifacts_dir()
        for old in self.shots.glob(f"{name}-*.png"):
            old.unlink()
        self._shot_counter = 0
        self.phones: list[SyncPhone] = []
        self.vesk: Optional[subprocess.Popen] = None
        # The desktop's own programs (Xvfb, trayer, the bus) start slowly on
        # a loaded machine, now and then past the wait; a second start is
        # set-up, not a second chance for vesk. Only a wait that timed out is
        # retried, and the output says so; any other fault fails at once.
        for attempt in (1, 2):
            self.root = Path(tempfile.mkdtemp(prefix=f"vesk-e2e-{name}-"))
            self.vesk_log = self.root / "vesk.log"
            self.ns = Namespace()
            try:
                super().__init__(self.ns, self.root, with_tray)
                self.env["XDG_CACHE_HOME"] = str(self.root / "cache")
                self._start_bus(with_keyring)
                return
            except WaitTimedOut as timed_out:
                self.close()
                if attempt == 2:
                    raise
                warnings.warn(f"desktop {name!r} started again: {timed_out.msg}")
            except BaseException:
                self.close()
                raise

    # -- services

    def _start_bus(self, with_keyring: bool) -> None:
        address = f"unix:path={self.root / 'bus'}"
        config = self.root / "bus.conf"
        # Without a key ring the bus also offers no activatable services, so
        # nothing can start a Secret Service behind the test's back.
        config.write_text(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><keep_umask/>"
            f"<listen>{html.escape(address)}</listen>"
            + ("<standard_session_servicedirs/>" if with_keyring else "")
            + "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
        self.spawn(["dbus-daemon", "--nofork", f"--config-file={config}"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the session bus", (self.root / "bus").exists, timeout=10)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        if with_keyring:
            keyring = self.spawn(["gnome-keyring-daemon", "--foreground", "--unlock",
                                  "--components=secrets"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            keyring.stdin.write(b"pw")
            keyring.stdin.close()
            wait_for("the Secret Service", lambda: "org.freedesktop.secrets" in self.x(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.ListNames"]), timeout=10)

    def start_vesk(self, *args: str) -> subprocess.Popen:  # type: ignore[override]
        assert self.vesk is None or self.vesk.poll() is not None, "vesk is already running"
        log = open(self.vesk_log, "ab")
        self.vesk_err_start = self.vesk_log.stat().st_size
        # In a folder of its own, so a relative fallback path cannot land in the tree.
        self.vesk = self.spawn([str(self.vesk_binary), *args], stdout=log, stderr=log,
                               cwd=self.root)
        log.close()
        return self.vesk

    def vesk_stderr(self) -> str:
        """What vesk wrote since its last start."""
        with open(self.vesk_log, "rb") as f:
            f.seek(self.vesk_err_start)
            return f.read().decode("utf-8", errors="replace")

    def secret(self) -> Optional[bytes]:
        r = subprocess.run(self.ns.wrap(["secret-tool", "lookup", "service", "app.vesk.desktop",
                                         "account", "x25519"]),
                           env=self.env, capture_output=True, timeout=30)
        return r.stdout if r.returncode == 0 else None

    @property
    def data_dir(self) -> Path:
        return Path(self.env["XDG_DATA_HOME"]) / "vesk"

    def hold_port(self, port: int) -> subprocess.Popen:
        """Another program listening on `port` in the namespace, until killed."""
        p = self.spawn([PY, "-c", (
            "import socket,sys,time\n"
            "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            "s.bind(('0.0.0.0',int(sys.argv[1]))); s.listen()\n"
            "print('held',flush=True); time.sleep(600)"), str(port)],
            stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "held", f"could not hold port {port}"
        return p

    # -- screen

    def shot_path(self, name: str) -> Path:
        self._shot_counter += 1
        return self.shots / f"{self.name}-{self._shot_counter:02d}-{name}.png"

    def raise_window(self, window: str) -> None:
        """Brings a window to the front: with no window manager, windows open
        on top of each other, and a covered one screenshots black."""
        self.x(["xdotool", "windowraise", window])

    def window_origin(self, window: str) -> tuple[int, int]:
        out = self.x(["xwininfo", "-id", window])
        x = re.search(r"Absolute upper-left X:\s+(-?\d+)", out)
        y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", out)
        return (int(x.group(1)), int(y.group(1))) if x and y else (0, 0)

    def ocr_words(self, png: Path, negate: bool, origin: tuple[int, int],
                  scale: int) -> list[Word]:
        prepared = png.with_suffix(".ocr.png")
        # Grey (disabled) text on white survives a high threshold; light text
        # on the dark teal, negated, needs a middle one.
        steps = ["-colorspace", "Gray", "-resize", f"{scale * 100}%"]
        steps += ["-negate", "-threshold", "50%"] if negate else ["-threshold", "85%"]
        subprocess.run(["convert", str(png), *steps, str(prepared)],
                       check=True, timeout=60)
        r = subprocess.run(["tesseract", str(prepared), "-", "-l", "fra", "--psm", "11", "tsv"],
                           capture_output=True, timeout=60,
                           env={**os.environ, "OMP_THREAD_LIMIT": "1"})
        prepared.unlink(missing_ok=True)
        words = []
        for row in r.stdout.decode("utf-8", errors="replace").splitlines()[1:]:
            cols = row.split("\t")
            if len(cols) < 12 or not cols[11].strip():
                continue
            left, top, width, height = (int(c) for c in cols[6:10])
            words.append(Word(cols[11].strip(),
                              origin[0] + (left + width // 2) // scale,
                              origin[1] + (top + height // 2) // scale,
                              (int(negate), int(cols[2]), int(cols[4]) * 1000 + int(cols[3]))))
        return words

    def screen(self, window: str, name: str) -> Screen:
        light_on_dark = self.x(["xdotool", "getwindowname", window]).strip() == PHONES_TITLE
        return Screen(self, window, name, light_on_dark)

    def window(self, title: str, timeout: float = 15.0) -> str:
        return wait_for(f"the window {title!r}", lambda: self.windows(title), timeout=timeout,
                        seen=self.context)[0]

    def read_until(self, what: str, title_or_window: str, text: str, name: str,
                   timeout: float = 15.0, absent: bool = False) -> Screen:
        """Screenshots a window until its text has (or no longer has) `text`."""
        last: list[Screen] = []

        def probe() -> bool:
            window = title_or_window
            if not window.isdigit():
                found = self.windows(title_or_window)
                if not found:
                    return False
                window = found[0]
            last[:] = [self.screen(window, name)]
            return last[0].has(text) != absent

        wait_for(what, probe, timeout=timeout, every=0.3,
                 seen=lambda: "\n" + (last[0].describe() if last else "no screenshot") +
                 self.context())
        return last[0]

    def click(self, x: int, y: int, button: int = 1) -> None:
        self.x(["xdotool", "mousemove", str(x), str(y), "mousedown", str(button),
                "sleep", str(CLICK_HOLD), "mouseup", str(button)], check=True)

    def click_label(self, screen: Screen, label: str, near_y: Optional[int] = None) -> None:
        word = screen.find(label, near_y)
        if word is None:
            pytest.fail(f"no {label!r} to click on {screen.describe()}")
        self.click(word.x, word.y)

    # -- the tray

    def _popups(self) -> list[str]:
        """Visible menus of vesk: its small untitled windows other than the icon."""
        found = []
        for window in self.x(["xdotool", "search", "--onlyvisible", "--class", "vesk"]).split():
            if self.x(["xdotool", "getwindowname", window]).strip() in (PAIRING_TITLE,
                                                                        PHONES_TITLE):
                continue
            size = re.search(r"Geometry: (\d+)x(\d+)",
                             self.x(["xdotool", "getwindowgeometry", window]))
            if size and int(size.group(1)) > 60 and int(size.group(2)) > 60:
                found.append(window)
        return found

    def open_menu(self) -> Screen:
        """Clicks the tray icon and reads the menu that opens."""
        for popup in self._popups():
            self.x(["xdotool", "key", "--window", popup, "Escape"])
        icon = wait_for("the tray icon", self.tray_icon, seen=self.context)
        self.click_tray(*icon, button=1)
        menu = wait_for("the tray menu", self._popups, timeout=10, seen=self.context)
        return self.screen(menu[0], "menu")

    def status_item(self, *expected: str, timeout: float = 15.0) -> Screen:
        """Opens the menu until its first line reads one of `expected`."""
        last: list[Screen] = []

        def probe() -> bool:
            last[:] = [self.open_menu()]
            self.x(["xdotool", "key", "Escape"])
            lines = [line for line in last[0].text.splitlines() if line.strip()]
            return bool(lines) and key(lines[0]) in [key(e) for e in expected]

        wait_for(f"the status item to read {' or '.join(map(repr, expected))}", probe,
                 timeout=timeout, every=0.5,
                 seen=lambda: "\n" + (last[0].describe() if last else "") + self.context())
        return last[0]

    def menu_choose(self, *labels: str) -> None:
        """Opens the menu and clicks each label in turn (a submenu, then its item)."""
        menu = self.open_menu()
        for i, label in enumerate(labels):
            before = set(self._popups())
            self.click_label(menu, label)
            if i + 1 < len(labels):
                opened = wait_for(f"the submenu of {label!r}",
                                  lambda: [w for w in self._popups() if w not in before],
                                  timeout=10, seen=self.context)
                menu = self.screen(opened[0], "submenu")

    # -- phones and clipboard

    def phone(self, name: str, secret: Optional[bytes] = None) -> SyncPhone:
        phone = SyncPhone(secret=secret, name=name, timeout=10.0)

        async def enter() -> None:
            self.ns.enter_net_on_this_thread()

        phone._call(enter)
        self.phones.append(phone)
        return phone

    def set_clipboard(self, text: str) -> None:
        """Copies `text` with xclip."""
        # xclip serves the selection from a child it forks: wait until that
        # child answers, or a later owner could lose the clipboard to it.
        super().set_clipboard(text)
        wait_for(f"{text!r} on the clipboard", lambda: self.clipboard() == text,
                 seen=self.clipboard_owner)

    def copy_password(self, text: str) -> None:
        """Puts `text` on the clipboard as a password manager does: with the
        hint that it is secret."""
        owner = self.spawn([PY, str(HERE / "xhelper.py"), "own-password", text],
                           stdout=subprocess.PIPE, text=True)
        assert owner.stdout.readline().strip() == "owned", "could not take the clipboard"
        wait_for("the password on the clipboard with its hint",
                 lambda: "x-kde-passwordManagerHint" in self.clipboard_targets(),
                 seen=self.clipboard_owner)

    def clipboard_owner(self) -> str:
        owner = self.x([PY, "-c", "from Xlib import display\n"
                        "d = display.Display()\n"
                        "w = d.get_selection_owner(d.intern_atom('CLIPBOARD'))\n"
                        "print(hex(w.id), w.get_wm_name(), w.get_wm_class())"]).strip()
        return (f"(clipboard {self.clipboard()!r}, targets {self.clipboard_targets()}, "
                f"owner window {owner}; processes {self.ns_processes()})")

    def close_window(self, window: str) -> None:
        """Closes a window the way its title bar's close button would: the
        press gives the window the focus, then asks it to close. One press:
        a window that stays is a fault (a lost close request), shown with the
        screen."""
        self.x(["xdotool", "windowfocus", "--sync", window])
        self.x([PY, str(HERE / "xhelper.py"), "close", window], check=True)
        wait_for(f"window {window} to close after one press of its close button",
                 lambda: window not in self.x(["xdotool", "search", "--onlyvisible", "--class",
                                               "vesk"]).split(),
                 timeout=5, seen=lambda: self.desktop_state() + self.context())

    def desktop_state(self) -> str:
        """The whole screen and vesk's visible windows, for failure messages."""
        shot = self.shot_path("screen")
        self.x(["import", "-window", "root", str(shot)])
        windows = [f"{w} {self.x(['xdotool', 'getwindowname', w]).strip()!r}"
                   for w in self.x(["xdotool", "search", "--onlyvisible", "--class",
                                    "vesk"]).split()]
        return f"\n(screen {shot}; vesk's visible windows {windows}; menus {self._popups()})"

    def ns_processes(self) -> list[str]:
        names = []
        for pid in self.ns.members():
            try:
                names.append(Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
                             .decode(errors="replace").strip()[:80])
            except OSError:
                pass
        return names

    def clipboard_targets(self) -> list[str]:
        return self.x(["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"]).split()

    def clipboard_as(self, target: str) -> str:
        return self.x(["xclip", "-selection", "clipboard", "-t", target, "-o"])

    # -- failure context and the end

    def context(self) -> str:
        parts = [self.phone_log()]
        try:
            parts.append(f"\nvesk's output ({self.vesk_log}):\n" + self.vesk_log.read_text(
                errors="replace")[-2000:])
        except OSError:
            pass
        if self.vesk is not None and self.vesk.poll() is not None:
            parts.append(f"vesk has exited with status {self.vesk.returncode}")
        return "\n".join(parts)

    def phone_log(self) -> str:
        """What each phone last saw."""
        lines = []
        for sync in self.phones:
            p = sync.phone
            last = p.last_received.plaintext[:200] if p.last_received else None
            lines.append(f"phone {p.name!r}: {'connected' if p.ws else 'not connected'}, "
                         f"close code {p.close_code}, welcome {p.welcome_text!r}, "
                         f"last message {last!r}, unread {len(p.backlog)}")
        return "\n" + "\n".join(lines) if lines else ""

    def close(self) -> None:
        for phone in self.phones:
            phone.shutdown()
        try:
            super().close()
        except AttributeError:
            pass
        self.ns.close()
        shutil.rmtree(self.root, ignore_errors=True)


def link_of(session: Session, name: str = "pairing") -> tuple[str, Path]:
    """The pairing link read from the QR code of the open pairing window."""
    window = session.window(PAIRING_TITLE)
    shot: list[Path] = []

    def scan() -> str:
        shot[:] = [session.shot_path(name)]
        session.raise_window(window)
        session.x(["import", "-window", window, str(shot[0])])
        return session.x([*ZBAR, str(shot[0])]).strip()

    def seen() -> str:
        if not shot:
            return "(no screenshot)" + session.context()
        return f"(last screenshot {shot[0]}; {qr_diagnostics(session.x, shot[0])})" + \
            session.context()

    # As a phone's camera sees the window: at its size, read again over time.
    link = wait_for("a QR code in the pairing window that reads as shown", scan, seen=seen)
    return link, shot[0]
