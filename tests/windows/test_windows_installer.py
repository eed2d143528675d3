"""The installer under Wine, in a Wine prefix of its own, as a new user meets
it: a silent install starts nothing and makes Vesk start with the session
(the machine's Run key); a new session shows Vesk's icon with no command of
ours; installing again over it keeps one start entry and one firewall rule;
the uninstaller leaves the registry clean and the user's data in place.

Run by scripts/test-windows-program.sh, inside its network namespace.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from test_windows_desktop import WineDesktop, firewall_rules, netsh_commands, windows_build
from desktop_harness import wait_for  # noqa: E402

RUN_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
INSTALLED = "C:\\Program Files\\Vesk\\bin\\vesk.exe"
CREDENTIALS = r"HKCU\Software\Wine\Credential Manager"
INSTALLER_TITLE = "Installation de Vesk"


class FreshPrefix(WineDesktop):
    """A Wine desktop whose prefix is new: made by the first program run in it."""

    def __init__(self, home: Path) -> None:
        self.prefix = home / "prefix"
        super().__init__(home)
        self.env["WINEPREFIX"] = str(self.prefix)

    def end_wine_session(self) -> None:
        env = dict(os.environ, WINEPREFIX=str(self.prefix))
        for flag in ("-k", "-w"):
            subprocess.run(["wineserver", flag], env=env, timeout=120,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run_values(self) -> dict[str, str]:
        """The values of the machine's Run key, as the 64-bit registry holds them."""
        r = subprocess.run(["wine", "reg", "query", RUN_KEY, "/reg:64"], env=self.env,
                           capture_output=True, timeout=120)
        values = {}
        for line in r.stdout.decode(errors="replace").splitlines():
            m = re.match(r"\s+(\S.*?)\s+REG_\w+\s+(.*?)\s*$", line)
            if m:
                values[m.group(1)] = m.group(2)
        return values

    def credentials(self) -> str:
        r = subprocess.run(["wine", "reg", "query", CREDENTIALS, "/s"], env=self.env,
                           capture_output=True, timeout=120)
        return r.stdout.decode(errors="replace")

    def new_session(self) -> None:
        """Ends the prefix's session and starts another, as a log-on does."""
        self.end_wine_session()
        # Programs that the session starts inherit wineboot's output: a file,
        # not a pipe that would keep this call waiting for them.
        with open(self.home / "session.log", "ab") as log:
            r = subprocess.run(["wine", "wineboot"], env=self.env, stdout=log, stderr=log,
                               timeout=300)
        assert r.returncode == 0, (self.home / "session.log").read_text(errors="replace")

    def install_by_hand(self, installer: Path) -> str:
        """The installer as a person runs it who takes every default: Enter on
        each window it shows (its title in French), until it ends. Answers its
        +process trace."""
        trace = self.home / "install-by-hand.trace"
        with open(trace, "wb") as err:
            proc = subprocess.Popen(["wine", str(installer)],
                                    env=dict(self.env, WINEDEBUG="+process"),
                                    stdout=subprocess.DEVNULL, stderr=err)
        shot = self.home / "installer.png"
        last_page, pressed_at = b"", 0.0
        deadline = time.monotonic() + 150
        while proc.poll() is None:
            if time.monotonic() > deadline:
                proc.kill()
                kept = Path(tempfile.gettempdir()) / f"vesk-installer-{os.getpid()}.png"
                if shot.exists():
                    shutil.copy(shot, kept)
                pytest.fail(f"the installer did not end; its last window: {kept}")
            shown = self.x(["xdotool", "search", "--onlyvisible", "--name",
                            f"^{INSTALLER_TITLE}"]).split()
            page = self._snapshot(shown[-1], shot) if shown else None
            if page is not None:
                # A new page, or one that let the last Enter pass while it was
                # still being drawn: a person presses Enter (again).
                if page != last_page or time.monotonic() - pressed_at > 3:
                    # No window manager here: the window is given the focus.
                    self.x(["xdotool", "windowfocus", shown[-1], "key", "Return"])
                    last_page, pressed_at = page, time.monotonic()
            time.sleep(0.2)
        assert proc.returncode == 0, trace.read_text(errors="replace")[-2000:]
        return trace.read_text(errors="replace")

    def _snapshot(self, window: str, shot: Path) -> bytes | None:
        """The window's pixels, or None when they cannot be had this time: the
        window went away between the search and the capture, or the capture
        stalled while the installer changed pages (seen once: 30 s). The
        loop looks again, as a person would."""
        try:
            r = subprocess.run(["import", "-window", window, str(shot)], env=self.env,
                               capture_output=True, timeout=10)
        except subprocess.TimeoutExpired:
            return None
        return shot.read_bytes() if r.returncode == 0 else None

    def quit_vesk(self) -> None:
        """"Quitter Vesk" from the icon's menu (the menu being Vesk's own shows
        whose icon it was), then its icon goes."""
        self.open_menu()
        self.x(["xdotool", "key", "Up", "Return"], check=True)
        wait_for("the icon to go", lambda: not self.tray_icons(), timeout=60)


@pytest.fixture
def fresh_wine():
    home = Path(tempfile.mkdtemp(prefix="vesk-wine-install-"))
    d = FreshPrefix(home)
    yield d
    d.close()
    shutil.rmtree(home, ignore_errors=True)


def programs_started(trace: str) -> list[str]:
    """The programs whose start a +process trace shows."""
    starts = re.findall(r'NtCreateUserProcess L"\\\\\?\?\\\\([^"]*)" image', trace)
    return [s.replace("\\\\", "\\") for s in starts]


def test_installer_starts_vesk_with_the_session_and_uninstalls_cleanly(fresh_wine):
    d = fresh_wine
    installers = sorted(windows_build().glob("vesk-*-win64.exe"))
    assert installers, f"no installer in {windows_build()} (is makensis installed?)"
    traces = []

    run = d.wine_run([str(installers[-1]), "/S"], debug="+process")
    assert run.returncode == 0, run.stderr[-2000:]
    traces.append(run.stderr)
    started = programs_started(run.stderr)
    assert started, "the trace shows no program start (has Wine's trace changed?)"
    assert not [p for p in started if p.lower().endswith("vesk.exe")], started
    assert d.run_values().get("Vesk") == f'"{INSTALLED}"', d.run_values()
    assert "x25519.app.vesk.desktop" not in d.credentials()

    # A new session: Wine runs the Run key, and Vesk's icon comes.
    d.new_session()
    wait_for("Vesk's tray icon in the new session", d.tray_icons, timeout=90,
             seen=lambda: (d.home / "session.log").read_text(errors="replace")[-2000:])
    # It made its key on its first start, in the Credential Manager.
    wait_for("the key in the Credential Manager",
             lambda: "x25519.app.vesk.desktop" in d.credentials(), timeout=30)
    d.quit_vesk()
    # The user's data, as a run with a paired phone leaves it.
    data = d.wine_path("C:\\users").glob("*/AppData/Roaming")
    roaming = next(iter(data))
    (roaming / "vesk" / "Vesk" / "data").mkdir(parents=True, exist_ok=True)
    (roaming / "vesk" / "Vesk" / "data" / "devices.json").write_text("[]\n")

    # Installed again by hand, as a newer build is, taking every default: to
    # "Vesk est déjà installé" Yes (the old one is uninstalled first), and the
    # finish page's offer, ticked, starts Vesk.
    traces.append(d.install_by_hand(installers[-1]))
    wait_for("Vesk's tray icon after the finish page", d.tray_icons, timeout=90)
    d.quit_vesk()

    assert [r["name"] for r in firewall_rules(traces)] == ["Vesk"], netsh_commands("".join(traces))

    # And silently over that, which also removes the old one first: one
    # start entry, one rule.
    run = d.wine_run([str(installers[-1]), "/S"], debug="+process")
    assert run.returncode == 0, run.stderr[-2000:]
    traces.append(run.stderr)
    assert not [p for p in programs_started(run.stderr) if p.lower().endswith("vesk.exe")]
    values = d.run_values()
    assert [v for v in values.values() if "vesk.exe" in v.lower()] == [f'"{INSTALLED}"'], values
    assert [r["name"] for r in firewall_rules(traces)] == ["Vesk"], netsh_commands("".join(traces))

    # The uninstaller (in place, so that it is done when it returns).
    run = d.wine_run([str(d.wine_path("C:\\Program Files\\Vesk") / "Uninstall.exe"), "/S",
                      "_?=C:\\Program Files\\Vesk"], debug="+process")
    assert run.returncode == 0, run.stderr[-2000:]
    traces.append(run.stderr)
    values = d.run_values()
    assert "Vesk" not in values and not [v for v in values.values() if "vesk" in v.lower()], values
    assert firewall_rules(traces) == [], netsh_commands("".join(traces))
    assert not d.wine_path(INSTALLED).exists()
    assert (roaming / "vesk" / "Vesk" / "data" / "devices.json").exists()
    assert "x25519.app.vesk.desktop" in d.credentials()
