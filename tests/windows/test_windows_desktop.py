"""vesk.exe under Wine as a user meets it: in the X notification area through
Wine's system tray, pairing a phone from the QR code read off a screenshot,
syncing the clipboard both ways through Wine's clipboard and the Win32
monitor, keeping its key in the Credential Manager across a restart, and
quitting from its menu. Then the installer: a silent install, the installed
program in the tray, and an uninstall that leaves the devices and the key.

Run by scripts/test-windows-program.sh, which makes the network namespace
(loopback only), the Wine prefix and its wineserver, and builds the programs;
every process here runs in that one namespace.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Optional

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "desktop"))
from desktop_harness import (PAIRING_TITLE, PHONES_TITLE, Desktop, WaitTimedOut,  # noqa: E402
                             wait_for)

# docs/screenshots/windows-*.png are made with VESK_WINDOWS_SCREENSHOTS=docs/screenshots;
# by default the run keeps its screenshots to itself.
SCREENSHOTS = Path(os.environ.get("VESK_WINDOWS_SCREENSHOTS") or tempfile.mkdtemp(prefix="vesk-shots-"))


def windows_build() -> Path:
    build = os.environ.get("VESK_WINDOWS_BUILD")
    if not build or not os.environ.get("WINEPREFIX"):
        pytest.fail("run by scripts/test-windows-program.sh (VESK_WINDOWS_BUILD, WINEPREFIX)",
                    pytrace=False)
    return Path(build)


class Here:
    """The namespace the run script already made: commands run as they are."""

    @staticmethod
    def wrap(argv: list[str]) -> list[str]:
        return argv


class WineDesktop(Desktop):
    WINE_ENV = ("WINEPREFIX", "WINEDEBUG", "WINEARCH", "WINEDLLOVERRIDES")

    def __init__(self, home: Path) -> None:
        # A Wine session of its own on this display, as Windows makes a
        # session's shell on its screen. Wine's desktop process (explorer.exe,
        # which holds the notification area) takes the display of the program
        # that starts it and lives on while programs come and go: one started
        # by programs run without a display (wineboot, the vesk-serve.exe
        # suite) has no display driver and never shows a tray icon.
        self.end_wine_session()
        super().__init__(Here(), home, with_tray=True)
        for name in self.WINE_ENV:
            self.env[name] = os.environ[name]

    @staticmethod
    def end_wine_session() -> None:
        """Ends every program of the prefix and its wineserver; the next Wine
        program starts a new session."""
        for flag in ("-k", "-w"):
            subprocess.run(["wineserver", flag], timeout=120, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def close(self) -> None:
        # Wine's programs first, while their display is still there.
        self.end_wine_session()
        super().close()

    def start_exe(self, exe: Path, *args: str) -> subprocess.Popen:
        # Our own programs run with Wine's heap checks when the suite asks for them.
        debug = os.environ.get("VESK_WINE_HEAP_CHECKS", self.env["WINEDEBUG"])
        return self.spawn(["env", f"WINEDEBUG={debug}", "wine", str(exe), *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def tray_icons(self) -> list[tuple[int, int]]:
        """Centres of the windows embedded under trayer's panel."""
        return [(x + w // 2, y + h // 2) for _, x, y, w, h in self.tray_windows()]

    def wine_tray_windows(self) -> list[tuple[str, int, int, int, int]]:
        """The icons' own X windows, those of Wine's desktop process (explorer.exe)."""
        return self.tray_windows(owner='("explorer.exe" "explorer.exe")')

    def tray_windows(self, owner: str = "") -> list[tuple[str, int, int, int, int]]:
        """The X windows embedded under trayer's panel: id, x, y, width, height."""
        tree = self.x(["xwininfo", "-root", "-tree"]).splitlines()
        found = []
        for i, line in enumerate(tree):
            if '"panel": ("panel" "trayer")' not in line:
                continue
            depth = len(line) - len(line.lstrip())
            for sub in tree[i + 1:]:
                if sub.strip() and len(sub) - len(sub.lstrip()) <= depth:
                    break
                m = re.search(
                    r'(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)', sub)
                if m and owner in sub:
                    w, h = int(m.group(2)), int(m.group(3))
                    x, y = int(m.group(6)), int(m.group(7))
                    if w > 1 and h > 1:
                        found.append((m.group(1), x, y, w, h))
        return found

    def wine_tray_places(self) -> list[tuple[int, int, int, int]]:
        """Where Wine's own record puts its tray icon windows (left, top, right, bottom)."""
        tool = Path(os.environ["VESK_WINDOWS_TOOLS"]) / "vesk-tray-place.exe"
        r = subprocess.run(["wine", str(tool)], env=self.env, capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr.decode(errors="replace")
        return [tuple(map(int, line.split())) for line in r.stdout.decode().splitlines()
                if line.strip()]

    def wine_has_icon_at(self, x: int, y: int) -> bool:
        return any(left <= x < right and top <= y < bottom
                   for left, top, right, bottom in self.wine_tray_places())

    def wine_path(self, windows_path: str) -> Path:
        """The Unix path of a C: path of the prefix."""
        drive, _, rest = windows_path.partition(":")
        assert drive.upper() == "C"
        return Path(self.env["WINEPREFIX"]) / "drive_c" / rest.strip("\\").replace("\\", "/")

    def wine_run(self, argv: list[str], debug: str = "-all") -> subprocess.CompletedProcess:
        """A Windows program run to its end; its Wine trace channels in stderr."""
        env = dict(self.env, WINEDEBUG=debug)
        r = subprocess.run(["wine", *argv], env=env, capture_output=True, timeout=300)
        return subprocess.CompletedProcess(r.args, r.returncode, r.stdout.decode(errors="replace"),
                                           r.stderr.decode(errors="replace"))

    def clipboard_formats(self) -> list[str]:
        tool = Path(os.environ["VESK_WINDOWS_TOOLS"]) / "vesk-clipboard-formats.exe"
        r = subprocess.run(["wine", str(tool)], env=self.env, capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr.decode(errors="replace")
        return r.stdout.decode(errors="replace").replace("\r", "").splitlines()

    def shoot(self, title: str, name: str) -> None:
        window = wait_for(title, lambda: self.windows(title))[0]
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        # A window just mapped may not be readable yet.
        wait_for(f"a screenshot of {title}", lambda: subprocess.run(
            ["import", "-window", window, str(SCREENSHOTS / name)], env=self.env,
            capture_output=True, timeout=30).returncode == 0, every=0.5)

    def quit_from_menu(self, vesk: subprocess.Popen) -> int:
        """Right click on the tray icon, then the menu's last item, "Quitter Vesk"."""
        self.open_menu()
        self.x(["xdotool", "key", "Up", "Return"], check=True)
        return vesk.wait(timeout=30)

    def open_menu(self) -> None:
        """Right click on the tray icon, until Vesk's menu shows."""
        window, left, top, w, h = wait_for("the tray icon", self.wine_tray_windows)[0]
        x, y = left + w // 2, top + h // 2
        before = len(self._shown())
        self.click_tray(x, y)
        try:
            wait_for("the menu", lambda: len(self._shown()) > before)
        except WaitTimedOut:
            # Wine hands a click to the window that its own record places
            # under the pointer. Wine 10 now and then keeps a docked icon at
            # 0,0 while the X notification area shows it elsewhere: the click
            # then reaches no icon and nothing is relayed to Vesk. Only then
            # is the icon clicked again, once Wine has been told its place
            # (its X window resized by a pixel and back). Anything else is a
            # menu that did not open: the test fails.
            if self.wine_has_icon_at(x, y):
                raise
            for height in (h - 1, h):
                self.x(["xdotool", "windowsize", window, str(w), str(height)], check=True)
            wait_for("Wine to place its tray icon under the pointer",
                     lambda: self.wine_has_icon_at(x, y), seen=lambda: str(self.wine_tray_places()))
            self.click_tray(x, y)
            wait_for("the menu", lambda: len(self._shown()) > before, timeout=10)

    def _shown(self) -> list[str]:
        # Wine names its X windows' class after the program.
        return self.x(["xdotool", "search", "--onlyvisible", "--class", "vesk.exe"]).split()


@pytest.fixture
def wine_desktop():
    home = Path(tempfile.mkdtemp(prefix="vesk-wine-desktop-"))
    d = WineDesktop(home)
    yield d
    d.close()
    shutil.rmtree(home, ignore_errors=True)


def describe(vesk: subprocess.Popen) -> str:
    if vesk.poll() is None:
        return "(still running)"
    return f"(exited {vesk.returncode}: {vesk.stderr.read().decode(errors='replace')[-2000:]})"


def test_vesk_exe_pairs_syncs_restarts_and_quits(wine_desktop):
    d = wine_desktop
    exe = windows_build() / "vesk-desktop" / "vesk.exe"
    vesk = d.start_exe(exe, "--appairage")
    wait_for("the tray icon", d.tray_icons, timeout=60, seen=lambda: describe(vesk))
    wait_for("the pairing window", lambda: d.windows(PAIRING_TITLE), timeout=60,
             seen=lambda: describe(vesk))
    link = d.pairing_link()
    d.shoot(PAIRING_TITLE, "windows-pairing.png")
    assert link.startswith("vesk://pair?v=1&"), link
    [paired] = d.phone_run("pair", link, "--name", "Pixel sous Wine")
    assert paired["event"] == "paired"
    wait_for("the phones window", lambda: d.windows(PHONES_TITLE), timeout=30)
    d.x(["sleep", "1"])  # its first paint
    d.shoot(PHONES_TITLE, "windows-phones.png")

    # X side -> Wine's clipboard -> the Win32 monitor -> the phone.
    listener = d.phone("listen", "--count", "1")
    first = json.loads(wait_for("the phone to connect", listener.stdout.readline, timeout=30))
    assert first["event"] == "connected"
    d.set_clipboard("copié côté X")
    clip = json.loads(wait_for("a clip on the phone", listener.stdout.readline, timeout=30))
    assert (clip["event"], clip["text"]) == ("clip", "copié côté X")
    listener.wait(timeout=10)

    # The phone's texts land on the clipboard; a sensitive one with the marks.
    d.phone_run("send", "envoyé par le téléphone")
    wait_for("the phone's text on the clipboard",
             lambda: d.clipboard() == "envoyé par le téléphone", timeout=30)
    assert not any(f.startswith("ExcludeClipboard") for f in d.clipboard_formats())
    d.phone_run("send", "mot de passe", "--sensitive")
    wait_for("the sensitive text on the clipboard", lambda: d.clipboard() == "mot de passe",
             timeout=30)
    formats = d.clipboard_formats()
    for mark in ("ExcludeClipboardContentFromMonitorProcessing = 0",
                 "CanUploadToCloudClipboard = 0", "CanIncludeInClipboardHistory = 0"):
        assert mark in formats, formats

    assert d.quit_from_menu(vesk) == 0, describe(vesk)

    # A restart reads the key back from the Credential Manager: the phone is
    # still trusted by the same key.
    vesk = d.start_exe(exe)
    wait_for("the tray icon again", d.tray_icons, timeout=60, seen=lambda: describe(vesk))
    [pong] = wait_for("a trusted ping", lambda: _ping(d), timeout=60)
    assert pong["event"] == "pong"
    assert d.quit_from_menu(vesk) == 0, describe(vesk)

    # The installer, silently: it asks Windows Firewall to let vesk.exe in.
    installers = sorted(windows_build().glob("vesk-*-win64.exe"))
    assert installers, f"no installer in {windows_build()} (is makensis installed?)"
    program = d.wine_path("C:\\Program Files\\Vesk")
    run = d.wine_run([str(installers[-1]), "/S"], debug="+process")
    assert run.returncode == 0, run.stderr[-2000:]
    # Inbound TCP on private networks, for the program rather than a port.
    assert firewall_rules([run.stderr]) == [{
        "name": "Vesk", "program": "C:\\Program Files\\Vesk\\bin\\vesk.exe", "dir": "in",
        "action": "allow", "protocol": "TCP", "profile": "private", "enable": "yes"}], \
        netsh_commands(run.stderr)
    install_trace = run.stderr
    installed = program / "bin" / "vesk.exe"
    assert installed.exists() and (program / "bin" / "platforms" / "qwindows.dll").exists()
    # The installed program finds the key and the devices of the first run.
    vesk = d.start_exe(installed)
    wait_for("the installed program's tray icon", d.tray_icons, timeout=60,
             seen=lambda: describe(vesk))
    wait_for("a trusted ping to the installed program", lambda: _ping(d), timeout=60)
    assert d.quit_from_menu(vesk) == 0, describe(vesk)

    # The uninstaller (in place, so that it is done when it returns) removes
    # the program and its firewall rule; the devices list and the key stay.
    run = d.wine_run([str(program / "Uninstall.exe"), "/S", "_?=C:\\Program Files\\Vesk"],
                     debug="+process")
    assert run.returncode == 0, run.stderr[-2000:]
    assert firewall_rules([install_trace, run.stderr]) == [], "the uninstaller left the rule"
    assert not installed.exists()
    devices = d.wine_path("C:\\users") .glob("*/AppData/Roaming/vesk/Vesk/data/devices.json")
    assert list(devices), "the devices list went with the program"
    vesk = d.start_exe(exe)
    wait_for("a trusted ping after the uninstall", lambda: _ping(d), timeout=60,
             seen=lambda: describe(vesk))
    assert d.quit_from_menu(vesk) == 0, describe(vesk)


def netsh_commands(trace: str) -> list[list[str]]:
    """The arguments of every netsh run that a Wine trace shows, in order.
    Wine's netsh is a stub that keeps no rule: each run says so in one line
    that lists its arguments."""
    commands = []
    for line in trace.splitlines():
        if "fixme:netsh:wmain stub:" in line:
            args = re.findall(r'L"((?:[^"\\]|\\.)*)"', line)
            commands.append([a.replace("\\\\", "\\") for a in args[1:]])
    return commands


def firewall_rules(traces: list[str]) -> list[dict[str, str]]:
    """The firewall rules that the netsh runs of these traces leave, replayed
    as Windows keeps them: `add rule` adds one even when a rule of that name
    exists; `delete rule` removes every rule that matches all its fields."""
    rules: list[dict[str, str]] = []
    for args in netsh_commands("\n".join(traces)):
        if args[:2] != ["advfirewall", "firewall"] or args[3:4] != ["rule"]:
            continue
        fields = dict(a.split("=", 1) for a in args[4:] if "=" in a)
        if args[2] == "add":
            rules.append(fields)
        elif args[2] == "delete":
            rules = [r for r in rules if any(r.get(k) != v for k, v in fields.items())]
    return rules


def _ping(d: WineDesktop) -> Optional[list[dict]]:
    p = d.phone("ping")
    out, _ = p.communicate(timeout=30)
    if p.returncode != 0:
        return None
    return [json.loads(line) for line in out.splitlines() if line.strip()]
