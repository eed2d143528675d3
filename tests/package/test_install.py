"""The Debian package installed as a user would, in a throwaway root.

The root is an overlay of / (upper layer on a tmpfs) in a private mount and
network namespace: apt installs, removes and purges the package there, and the
machine itself never changes. The session runs in that root: Xvfb, trayer as
the notification area, a session bus with an unlocked key ring, and dex as the
session's XDG autostart runner. Everything ends with the namespace.

The tests are one story, in order: install, run and use the menu, autostart,
remove, purge. The whole suite takes about 90 s; every wait in it is bounded.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "desktop"))
from desktop_harness import Desktop, wait_for  # noqa: E402

APP_ID = "app.vesk.desktop"
USER = "vesk-user"
AUTOSTART = f"/etc/xdg/autostart/{APP_ID}.desktop"
INSTALLED = [
    "/usr/bin/vesk", "/usr/bin/vesk-serve", "/usr/bin/vesk-phone",
    f"/usr/share/applications/{APP_ID}.desktop",
    AUTOSTART,
    f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    *[f"/usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in (16, 22, 24, 32, 48, 64,
                                                                       128, 256)],
    f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
    "/usr/lib/firewalld/services/vesk.xml",
    "/etc/ufw/applications.d/vesk",
    *[f"/usr/share/man/man1/{p}.1.gz" for p in ("vesk", "vesk-serve", "vesk-phone")],
    "/usr/share/doc/vesk/copyright",
]
SETUP = r"""
set -eu
mount -t tmpfs tmpfs "$BASE"
mkdir "$BASE/upper" "$BASE/work" "$BASE/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$BASE/upper,workdir=$BASE/work" "$BASE/root"
R="$BASE/root"
mount --rbind /dev "$R/dev"
mount --rbind /sys "$R/sys"
mount -t proc proc "$R/proc"
mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
mount -t tmpfs -o mode=755 tmpfs "$R/run"
mkdir -p "$R$USER_HOME" && mount --bind "$USER_HOME" "$R$USER_HOME"
cp "$DEB" "$R/tmp/"
ip link set lo up
touch "$BASE/ready"
exec sleep infinity
"""


def package_file() -> Path:
    build = Path(os.environ.get("VESK_BUILD") or REPO / "build").resolve()
    # The package of this machine's Debian release (each release builds its own).
    release = re.search(r'^VERSION_ID="?(\d+)', Path("/etc/os-release").read_text(), re.M)
    pattern = f"vesk_*_debian{release.group(1) if release else '*'}_*.deb"
    debs = sorted(build.glob(pattern), key=lambda p: p.stat().st_mtime)
    if not debs:
        pytest.fail(f"no {pattern} in {build}: build it first (`make package`)")
    return debs[-1]


class Root:
    """The overlay root, in a mount and network namespace held open by a
    sleeping process; `wrap` runs a command chrooted into it."""

    def __init__(self, deb: Path, home: Path) -> None:
        # The overlay shows the machine's package database as it is: not in
        # the middle of another apt run.
        wait_for("the machine's own apt run to end",
                 lambda: not any(Path("/var/lib/dpkg/updates").iterdir()), timeout=600, every=1)
        self.base = Path(tempfile.mkdtemp(prefix="vesk-pkg-root-"))
        env = {**os.environ, "BASE": str(self.base), "USER_HOME": str(home), "DEB": str(deb)}
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "--", "sh", "-c", SETUP],
            env=env, start_new_session=True)
        self.top = f"/proc/{self.holder.pid}/root{self.base}/root"
        wait_for("the overlay root", lambda: self.holder.poll() is not None or
                 Path(f"/proc/{self.holder.pid}/root{self.base}/ready").exists(), timeout=20)
        if self.holder.poll() is not None:
            pytest.fail(f"the overlay root could not be made (status {self.holder.returncode})")
        self.deb = f"/tmp/{deb.name}"
        self.uid = -1

    def wrap(self, argv: list[str], user: Optional[str] = None) -> list[str]:
        who = [f"--userspec={user}:{user}"] if user else []
        return ["nsenter", "-t", str(self.holder.pid), "-n", "-m", "--",
                "chroot", *who, f"{self.base}/root", *argv]

    def run(self, argv: list[str], timeout: float = 300, **env: str) -> str:
        r = subprocess.run(self.wrap(argv), capture_output=True, timeout=timeout,
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8",
                                "DEBIAN_FRONTEND": "noninteractive", **env})
        out = (r.stdout + r.stderr).decode(errors="replace")
        assert r.returncode == 0, f"{argv} failed ({r.returncode}):\n{out}"
        return out

    def path(self, inside: str) -> Path:
        """A path of the root, seen from outside through the holder."""
        return Path(self.top + inside)

    def own_processes(self) -> list[int]:
        """Every process in the root's network namespace but the holder."""
        ns = os.readlink(f"/proc/{self.holder.pid}/ns/net")
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != self.holder.pid:
                try:
                    if os.readlink(f"/proc/{entry}/ns/net") == ns:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def end_processes(self) -> None:
        # Autostart runs what it finds (dex detaches its children): end every
        # process of this namespace, all of them started by this suite.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in self.own_processes():
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 5
            while self.own_processes() and time.monotonic() < deadline:
                time.sleep(0.1)

    def close(self) -> None:
        self.end_processes()
        self.holder.kill()
        self.holder.wait()
        self.base.rmdir()


class AsUser:
    """Runs the session's commands in the root as the unprivileged user."""

    def __init__(self, root: Root) -> None:
        self.root = root

    def wrap(self, argv: list[str]) -> list[str]:
        return self.root.wrap(argv, user=USER)


class Session(Desktop):
    """A graphical session of the user in the root: Xvfb and trayer, as the
    desktop suite starts them."""

    def __init__(self, root: Root, home: Path) -> None:
        super().__init__(AsUser(root), home, with_tray=True)
        # The desktop suite makes the runtime folder as root.
        os.chown(home / "runtime", root.uid, root.uid)
        self.env["USER"] = self.env["LOGNAME"] = USER

    def popups(self) -> list[str]:
        """Vesk's visible menus: its windows other than the small tray icon."""
        found = []
        for window in self.x(["xdotool", "search", "--onlyvisible", "--class", "vesk"]).split():
            size = re.search(r"Geometry: (\d+)x(\d+)",
                             self.x(["xdotool", "getwindowgeometry", window]))
            if size and int(size.group(1)) > 60 and int(size.group(2)) > 60:
                found.append(window)
        return found

    def open_menu(self) -> str:
        icon = wait_for("the tray icon", self.tray_icon)
        # A click that lands while an earlier menu is still closing opens
        # nothing: click again, a few times at most.
        for _ in range(3):
            self.click_tray(*icon)
            end = time.monotonic() + 4
            while time.monotonic() < end:
                found = self.popups()
                if found:
                    return found[0]
                time.sleep(0.1)
        pytest.fail("the tray menu did not open after three clicks on the icon")

    def stored_key(self) -> Optional[str]:
        """The key that vesk keeps in the user's key ring, read by a session
        of its own, as hexadecimal."""
        script = ("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                  f" && secret-tool lookup service {APP_ID} account x25519 | od -An -v -tx1")
        out = self.x(["dbus-run-session", "--", "sh", "-c", script])
        return "".join(out.split()) or None


@pytest.fixture(scope="module")
def home():
    path = Path(tempfile.mkdtemp(prefix="vesk-pkg-home-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def root(home):
    r = Root(package_file(), home)
    # The desktop user, in the root's own /etc/passwd.
    r.run(["useradd", "--no-create-home", "--home-dir", str(home), "--user-group", USER])
    r.uid = int(r.run(["id", "-u", USER]))
    os.chown(home, r.uid, r.uid)
    yield r
    r.close()


@pytest.fixture
def session(root, home):
    s = Session(root, home)
    yield s
    s.close()
    root.end_processes()
    shutil.rmtree(home / "runtime", ignore_errors=True)


_state: dict[str, str] = {}


def test_install_puts_the_files_where_the_desktop_looks(root):
    assert not root.path("/usr/bin/vesk").exists(), "vesk is installed on this machine itself"
    root.run(["apt-get", "install", "-y", "--no-install-recommends", root.deb])
    listed = root.run(["dpkg", "-L", "vesk"]).split()
    for f in INSTALLED:
        assert f in listed, f"{f} is not in the package"
        assert root.path(f).is_file(), f"{f} is missing after the install"
    assert os.access(root.path("/usr/bin/vesk"), os.X_OK)
    # The menu entry and the autostart entry name an icon the theme has, and
    # a program on PATH; both entries and the metainfo pass their validators.
    for entry in (f"/usr/share/applications/{APP_ID}.desktop", AUTOSTART):
        text = root.path(entry).read_text()
        assert f"Icon={APP_ID}\n" in text and "Exec=vesk\n" in text, text
        root.run(["desktop-file-validate", entry])
    assert root.run(["which", "vesk"]).strip() == "/usr/bin/vesk"
    root.run(["appstreamcli", "validate", "--no-net", f"/usr/share/metainfo/{APP_ID}.metainfo.xml"])
    # Manual pages are found by man and name the facts a user looks for.
    page = root.run(["man", "-P", "cat", "vesk"], MANWIDTH="200")
    for fact in ("--appairage", "--telephones", "47823", "$XDG_DATA_HOME/vesk",
                 f"service={APP_ID}", "account=x25519", "EXIT STATUS"):
        assert fact in page, f"{fact!r} not in man vesk:\n{page}"
    for prog in ("vesk-serve", "vesk-phone"):
        assert "EXIT STATUS" in root.run(["man", "-P", "cat", prog])
    # The firewall definitions are shipped, and enabled nowhere.
    assert 'port="47823"' in root.path("/usr/lib/firewalld/services/vesk.xml").read_text()
    assert "ports=47823/tcp" in root.path("/etc/ufw/applications.d/vesk").read_text()


def test_installed_program_shows_its_tray_icon_and_menu(root, session, home):
    vesk = session.start_vesk(Path("/usr/bin/vesk"))
    wait_for("the tray icon", session.tray_icon)
    menu = session.open_menu()
    # Choose Apparence > Sombre with the keyboard: from the bottom, Up selects
    # "Quitter Vesk", Up again "Apparence"; Right opens it on "Système".
    session.x(["xdotool", "key", "--window", menu, "Up", "Up", "Right"], check=True)
    time.sleep(0.5)
    session.x(["xdotool", "key", "Down", "Down", "Return"], check=True)
    appearance = home / "data" / "vesk" / "appearance"
    wait_for("the appearance file", appearance.exists)
    assert appearance.read_bytes() == b"dark"
    # "Quitter Vesk" is the menu's last item.
    session.open_menu()
    session.x(["xdotool", "key", "Up", "Return"], check=True)
    assert vesk.wait(timeout=15) == 0, vesk.stderr.read().decode(errors="replace")
    key = session.stored_key()
    assert key is not None and len(key) == 64, key
    _state["key"] = key


def test_the_session_autostarts_it_and_a_hidden_copy_turns_that_off(root, session, home):
    bus = ("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
           " && dex --autostart --environment XFCE && exec sleep infinity")
    session.spawn(["dbus-run-session", "--", "sh", "-c", bus], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
    wait_for("vesk started by the session", session.tray_icon, timeout=30)
    # The icon is vesk's own, and the menu opens.
    session.open_menu()

    def dry_run() -> str:
        return session.x(["dex", "--autostart", "--dry-run", "--environment", "XFCE"])

    assert "Executing command: vesk\n" in dry_run()
    user = home / "config" / "autostart"
    user.mkdir(parents=True)
    for folder in (user.parent, user):
        os.chown(folder, root.uid, root.uid)
    hidden = user / f"{APP_ID}.desktop"
    shutil.copy(root.path(AUTOSTART), hidden)
    with hidden.open("a") as f:
        f.write("Hidden=true\n")
    assert "Executing command: vesk\n" not in dry_run()
    hidden.unlink()


def test_remove_then_purge_leave_the_users_data_and_key(root, session, home):
    root.run(["apt-get", "remove", "-y", "vesk"])
    assert not root.path("/usr/bin/vesk").exists(), "vesk is installed on this machine itself"
    assert not root.path(f"/usr/share/applications/{APP_ID}.desktop").exists()
    # Configuration files stay until the purge.
    assert root.path(AUTOSTART).exists()
    root.run(["apt-get", "purge", "-y", "vesk"])
    assert "vesk" not in root.run(["dpkg-query", "-W", "-f", "${Package} ${Status}\n"]).split()
    for f in INSTALLED:
        assert not root.path(f).exists(), f"{f} is left after the purge"
    assert (home / "data" / "vesk" / "appearance").read_bytes() == b"dark"
    assert session.stored_key() == _state.get("key")


def test_lintian_finds_no_error_and_no_warning():
    # As root, lintian prints a remark on stderr; only its exit status counts.
    r = subprocess.run(["lintian", "--fail-on", "error,warning", str(package_file())],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
