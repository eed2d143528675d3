"""A Plasma 6 login where Vesk's autostart wins the race: Vesk first, then,
3 s later, kactivitymanagerd, kded6 (which owns the StatusNotifier watcher)
and plasmashell (the panel, the StatusNotifier host), as the session starts
them. Headless KWin as the compositor, as an unprivileged user, in a network
and mount namespace of the run's own (the Wayland suite's `Session`).

What the panel sees is read on the session bus with dbus-monitor: the host's
name appearing, the watcher's StatusNotifierItemRegistered signal for Vesk's
item, the host reading that item, and any "no notification area"
notification.

Run alone to count a login race over many runs:
    python3 tests/plasma/plasma_login.py --runs 40 --jobs 4 [--theme plasma|qt|sway]
"""

from __future__ import annotations

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / "wayland"), str(TESTS / "support")]
from test_wayland_tray import start_waybar  # noqa: E402
from wayland_harness import Netns, Session, make_home, wait_for  # noqa: E402

NOTIFY_SUMMARY = "Vesk est lancé"
HOST_PREFIX = "org.kde.StatusNotifierHost-"
# How long after the panel's host appears Vesk's icon must be registered.
ICON_LIMIT = 2.0
PANEL_AFTER_VESK = 3.0
KDE_ENV = {"XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true", "KDE_SESSION_VERSION": "6",
           "XDG_SESSION_TYPE": "wayland"}
# What Vesk's environment lacks. "plasma": nothing, so Qt loads Plasma's
# platform theme (its tray and menu exporter), as on a KDE session. "qt": the
# signs of a KDE session, so that Qt keeps its own theme and StatusNotifier
# tray (with them, every theme of Qt's takes Plasma's for its base).
THEMES = {"plasma": (), "qt": ("XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION", "KDE_SESSION_VERSION")}
MONITOR_RULES = [
    "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'",
    "type='signal',interface='org.kde.StatusNotifierWatcher'",
    "type='method_call',interface='org.kde.StatusNotifierWatcher'",
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
    "type='method_call',path='/StatusNotifierItem'",
]


def missing_tools() -> list[str]:
    tools = ["kwin_wayland", "plasmashell", "kded6", "dbus-monitor", "busctl", "Xwayland"]
    found = [t for t in tools if not shutil.which(t)]
    if not kactivitymanagerd():
        found.append("kactivitymanagerd")
    return found


def kactivitymanagerd() -> Optional[str]:
    found = glob.glob("/usr/lib/*/libexec/kactivitymanagerd") + \
        glob.glob("/usr/libexec/kactivitymanagerd")
    return found[0] if found else None


@dataclass
class Event:
    kind: str  # signal, method_call, ...
    time: float
    sender: str
    path: str
    member: str
    args: list[str] = field(default_factory=list)


HEADER = re.compile(r"^(signal|method_call|method call|method return|error) time=([0-9.]+) "
                    r"sender=(\S+) -> destination=.*?(?:path=([^;]*); )?"
                    r"(?:interface=[^;]*; )?(?:member=(\S+))?$")


def parse_monitor(text: str) -> list[Event]:
    """dbus-monitor's default output: a header line per message, then its
    arguments indented; only the top-level strings are kept."""
    events: list[Event] = []
    for line in text.splitlines():
        m = HEADER.match(line)
        if m:
            events.append(Event(m.group(1).replace(" ", "_"), float(m.group(2)), m.group(3),
                                m.group(4) or "", m.group(5) or ""))
        elif events and line.startswith("   string \""):
            events[-1].args.append(line[len("   string \""):-1])
    return events


@dataclass
class Outcome:
    panel: Optional[float] = None  # the host's name appeared
    icon: Optional[float] = None  # the watcher announced Vesk's item
    shown: bool = False  # the host read the item
    notified: bool = False  # Vesk said there was no notification area
    log: str = ""

    @property
    def lag(self) -> Optional[float]:
        return None if self.panel is None or self.icon is None else self.icon - self.panel

    @property
    def ok(self) -> bool:
        return self.lag is not None and self.lag <= ICON_LIMIT and self.shown and not self.notified

    def __str__(self) -> str:
        lag = "never" if self.lag is None else f"{self.lag:+.2f} s"
        return (f"icon after the panel: {lag}, read by the host: {self.shown}, "
                f"notification: {self.notified}")


def read_outcome(events: list[Event]) -> Outcome:
    out = Outcome()
    host = item = None
    for e in events:
        if (e.member == "NameOwnerChanged" and len(e.args) == 3 and
                e.args[0].startswith(HOST_PREFIX) and e.args[2] and out.panel is None):
            out.panel, host = e.time, e.args[2]
        elif (e.kind == "signal" and e.member == "StatusNotifierItemRegistered" and
              e.path == "/StatusNotifierWatcher" and out.icon is None):
            out.icon, item = e.time, e.args[0] if e.args else ""
        elif (e.kind == "method_call" and e.member == "Notify" and NOTIFY_SUMMARY in e.args and
              out.icon is None):
            out.notified = True
        elif (host and item and e.kind == "method_call" and e.sender == host and
              e.path == "/StatusNotifierItem"):
            out.shown = True
    return out


class KWinSession(Session):
    """A headless KWin (a copy of its binary: the packaged one carries a file
    capability that cannot be honoured in a root made without it) with
    Xwayland, as Plasma's compositor."""

    def _start_kwin(self) -> None:
        kwin = self.home / "kwin_wayland"
        shutil.copy(shutil.which("kwin_wayland"), kwin)  # a copy drops the capability
        os.chmod(kwin, 0o755)
        env_file = self.home / "session.env"
        # A home used by an earlier session still has that session's file.
        env_file.unlink(missing_ok=True)
        hold = self.home / "session.sh"
        hold.write_text(f"#!/bin/sh\nenv > {env_file}\nexec sleep infinity\n")
        os.chmod(hold, 0o755)
        self.env.update(KDE_ENV)
        self.spawn(["dbus-run-session", "--", str(kwin), "--virtual", "--xwayland",
                    "--width", "1280", "--height", "720", "--socket", "wayland-vesk",
                    "--exit-with-session", str(hold)],
                   stdout=self._log(), stderr=subprocess.STDOUT)

        def ready() -> Optional[dict]:
            try:
                lines = env_file.read_text().splitlines()
            except OSError:
                return None
            found = dict(line.split("=", 1) for line in lines if "=" in line)
            keys = ("WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS")
            return {k: found[k] for k in keys} if all(k in found for k in keys) else None

        self.env.update(wait_for("KWin's session", ready, timeout=60, seen=self.said))


    def start_plasma(self) -> None:
        """What the session starts before the panel, then the panel."""
        logs = self._log()
        self.spawn([kactivitymanagerd()], stdout=logs, stderr=subprocess.STDOUT)
        self.spawn(["kded6"], stdout=logs, stderr=subprocess.STDOUT)
        self.spawn(["plasmashell", "--no-respawn"], extra={"QT_QPA_PLATFORM": "wayland"},
                   stdout=logs, stderr=subprocess.STDOUT)


def monitor(session: Session) -> Path:
    """dbus-monitor on the session's bus, recording MONITOR_RULES."""
    record = session.home / "bus.log"
    session.spawn(["dbus-monitor", "--session", *MONITOR_RULES],
                  stdout=open(record, "wb"), stderr=subprocess.STDOUT)
    wait_for("dbus-monitor", lambda: b"NameAcquired" in record.read_bytes(), timeout=30)
    return record


def login_race(vesk: Path, theme: str, keep: Optional[Path] = None) -> Outcome:
    """One login: Vesk, then the Plasma session's own programs 3 s later (or,
    for the theme "sway", waybar in a sway session)."""
    ns = Netns()
    home = make_home()
    session = None
    try:
        if theme == "sway":
            session = Session(ns, home)
        else:
            session = KWinSession(ns, home, compositor="kwin")
        record = monitor(session)
        started = time.monotonic()
        session.start_vesk(vesk, drop=THEMES.get(theme, ()))
        time.sleep(max(0.0, PANEL_AFTER_VESK - (time.monotonic() - started)))
        if theme == "sway":
            start_waybar(session)
        else:
            session.start_plasma()

        def settled() -> Optional[Outcome]:
            out = read_outcome(parse_monitor(record.read_text(errors="replace")))
            # Either the host has read the icon, or a failure is certain.
            if out.shown or (out.panel and time.time() > out.panel + ICON_LIMIT + 10):
                return out
            return None

        try:
            out = wait_for("the panel and Vesk's icon", settled, timeout=90, every=0.2)
        except BaseException:
            out = read_outcome(parse_monitor(record.read_text(errors="replace")))
        out.log = session.vesk_said()[-1000:]
        if keep and not out.ok:
            # The session's logs of a failed run, for a look afterwards.
            for log in home.glob("*.log"):
                (keep / home.name).mkdir(parents=True, exist_ok=True)
                shutil.copy(log, keep / home.name)
        return out
    finally:
        if session:
            session.close()
        ns.close()
        shutil.rmtree(home, ignore_errors=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--vesk", default=os.environ.get("VESK_BUILD", "build") + "/vesk-desktop/vesk")
    ap.add_argument("--runs", type=int, default=40)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--theme", choices=[*sorted(THEMES), "sway"], action="append",
                    help="sway: waybar in a sway session instead of Plasma")
    ap.add_argument("--keep", type=Path, help="where the logs of failed runs are copied")
    args = ap.parse_args()
    themes = args.theme or sorted(THEMES)
    vesk = Path(args.vesk).resolve()
    lock = threading.Lock()
    results: dict[str, list[Outcome]] = {t: [] for t in themes}
    todo = [themes[i % len(themes)] for i in range(args.runs)]

    def worker() -> None:
        while True:
            with lock:
                if not todo:
                    return
                theme = todo.pop()
            out = login_race(vesk, theme, args.keep)
            with lock:
                results[theme].append(out)
                print(f"{theme}: {'ok  ' if out.ok else 'FAIL'} {out}", flush=True)

    threads = [threading.Thread(target=worker) for _ in range(args.jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = 0
    for theme, outs in results.items():
        good = [o for o in outs if o.ok]
        failed += len(outs) - len(good)
        lags = sorted(o.lag for o in good)
        worst = f", worst lag {lags[-1]:.2f} s" if lags else ""
        print(f"{theme}: icon within {ICON_LIMIT:.0f} s of the panel in {len(good)} of "
              f"{len(outs)} runs{worst}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
