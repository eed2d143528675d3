"""Helpers of the Wayland suite: the program in a headless Wayland session.

A session is a compositor (sway with Xwayland, or weston without either
data-control or Xwayland) run by an unprivileged user, since sway refuses
root, with its own session bus, inside a network and mount namespace of the
test's own (the desktop suite's `Netns`): nothing Vesk advertises or accepts
leaves the machine. The test itself stays root and enters the namespace for
each command; the session's programs (vesk, wl-copy, wl-paste, waybar, grim)
run as the session's user with the session's environment. The test phone
runs as root in the same namespace and reaches Vesk on 127.0.0.1.
"""

from __future__ import annotations

import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Optional

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "desktop"))
from desktop_harness import ZBAR, Lines, Netns, wait_for  # noqa: E402
from vesk_host import PHONE, PY, SYSTEM_PATH  # noqa: E402

USER = "vesk-wl"
SESSION_VARS = ("WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SWAYSOCK")


def missing_tools() -> list[str]:
    tools = ["sway", "Xwayland", "weston", "wl-copy", "wl-paste", "grim", "waybar", "foot",
             "dbus-run-session", "runuser", "gnome-keyring-daemon", "zbarimg", "busctl"]
    return [t for t in tools if not shutil.which(t, path=SYSTEM_PATH)]


def ensure_user() -> pwd.struct_passwd:
    """The session's unprivileged user, made once on this machine."""
    try:
        return pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                        "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", USER],
                       check=True)
        return pwd.getpwnam(USER)


def make_home() -> Path:
    """A home for the session's user, readable by the root test."""
    user = ensure_user()
    home = Path(tempfile.mkdtemp(prefix="vesk-wayland-"))
    (home / "runtime").mkdir(mode=0o700)
    for path in (home, home / "runtime"):
        os.chown(path, user.pw_uid, user.pw_gid)
    return home


SWAY_CONFIG = """\
xwayland enable
output HEADLESS-1 resolution 1280x720
# The test reads the session's environment (Wayland and X11 displays, bus).
exec env > {home}/session.env
"""


class Session:
    """One compositor session as USER in `ns`, and the means to drive it."""

    def __init__(self, ns: Netns, home: Path, compositor: str = "sway",
                 bus_config: Optional[str] = None) -> None:
        """`bus_config`: the session bus's own configuration (BARE_BUS: no
        service at all, not even by activation); the system's otherwise."""
        self.bus_config = bus_config
        self.ns = ns
        self.home = home
        self.procs: list[subprocess.Popen] = []
        self.log = home / f"{compositor}.log"
        self.env = {
            "PATH": SYSTEM_PATH,
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / "data"),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_RUNTIME_DIR": str(home / "runtime"),
            "LC_ALL": "C.UTF-8",
        }
        getattr(self, f"_start_{compositor}")()

    def _start_sway(self) -> None:
        config = self.home / "sway.cfg"
        config.write_text(SWAY_CONFIG.format(home=self.home))
        env_file = self.home / "session.env"
        # A home used by an earlier session still has that session's file.
        env_file.unlink(missing_ok=True)
        bus = ["dbus-run-session"]
        if self.bus_config is not None:
            bus_file = self.home / "bus.conf"
            bus_file.write_text(self.bus_config)
            bus.append(f"--config-file={bus_file}")
        self.spawn([*bus, "--", "sway", "-c", str(config)],
                   extra={"WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
                          "WLR_RENDERER": "pixman"},
                   stdout=self._log(), stderr=subprocess.STDOUT)

        def ready() -> Optional[dict]:
            try:
                lines = env_file.read_text().splitlines()
            except OSError:
                return None
            found = dict(line.split("=", 1) for line in lines if "=" in line)
            return found if all(k in found for k in SESSION_VARS) else None

        found = wait_for("sway's session", ready, seen=self.said)
        self.env.update({k: found[k] for k in SESSION_VARS})

    def _start_weston(self) -> None:
        # No Xwayland, no data-control: a session Vesk's clipboard cannot use.
        self.spawn(["weston", "--backend=headless-backend.so", "--socket=wayland-vesk",
                    "--idle-time=0"], stdout=self._log(), stderr=subprocess.STDOUT)
        socket = self.home / "runtime" / "wayland-vesk"
        wait_for("weston's socket", socket.exists, seen=self.said)
        self.env["WAYLAND_DISPLAY"] = "wayland-vesk"

    def _log(self):
        return open(self.log, "ab")

    def said(self) -> str:
        try:
            return f"(log: {self.log.read_text(errors='replace')[-3000:]})"
        except OSError:
            return ""

    def as_user(self, argv: list[str], extra: Optional[dict] = None,
                drop: tuple[str, ...] = ()) -> list[str]:
        env = {k: v for k, v in {**self.env, **(extra or {})}.items() if k not in drop}
        return self.ns.wrap(["runuser", "-u", USER, "--", "env", "-i",
                             *(f"{k}={v}" for k, v in env.items()), *argv])

    def spawn(self, argv: list[str], extra: Optional[dict] = None, drop: tuple[str, ...] = (),
              **kw) -> subprocess.Popen:
        p = subprocess.Popen(self.as_user(argv, extra, drop), start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def run(self, argv: list[str], input: Optional[bytes] = None, timeout: float = 30,
            check: bool = True) -> subprocess.CompletedProcess:
        r = subprocess.run(self.as_user(argv), input=input, capture_output=True, timeout=timeout)
        if check and r.returncode != 0:
            pytest.fail(f"{argv[:3]} failed ({r.returncode}): "
                        f"{r.stderr.decode(errors='replace')}", pytrace=False)
        return r

    # -- the clipboard from the other side

    def wl_copy(self, data: bytes | str, mime: Optional[str] = None) -> None:
        payload = data.encode() if isinstance(data, str) else data
        argv = ["wl-copy"] + (["--type", mime] if mime else [])
        # wl-copy leaves a child serving the selection: it must not hold our pipes.
        r = subprocess.run(self.as_user(argv), input=payload, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
        assert r.returncode == 0, f"wl-copy failed ({r.returncode})"

    def wl_paste(self, mime: Optional[str] = None) -> bytes:
        # An owner that does not answer must not hold up a wait that polls this.
        argv = ["timeout", "5", "wl-paste", "--no-newline"] + (["--type", mime] if mime else [])
        return self.run(argv, check=False).stdout

    def clipboard_types(self) -> list[str]:
        return self.run(["wl-paste", "--list-types"], check=False).stdout.decode().split()

    # -- sway

    def tree(self) -> dict:
        return json.loads(self.run(["swaymsg", "-t", "get_tree", "-r"]).stdout)

    def views(self) -> list[dict]:
        """Every window of the session, with its shell (xdg_shell, xwayland)."""
        found = []

        def walk(node: dict) -> None:
            if node.get("type") in ("con", "floating_con") and node.get("shell"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.tree())
        return found

    def focused(self) -> Optional[dict]:
        return next((v for v in self.views() if v.get("focused")), None)

    def screenshot(self, path: Path) -> None:
        self.run(["grim", str(path)])

    # -- the program

    def start_vesk(self, binary: Path, *args: str, extra: Optional[dict] = None,
                   drop: tuple[str, ...] = (), keyring: bool = True) -> subprocess.Popen:
        """vesk with an unlocked key ring on the session bus (or with none);
        its output goes to `vesk_output`."""
        script = ("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                  ' && exec "$0" "$@"') if keyring else 'exec "$0" "$@"'

        self.vesk_output = self.home / "vesk-output.log"
        log = open(self.vesk_output, "ab")
        # A session without a bus of its own (weston here) gets one for vesk.
        bus = [] if "DBUS_SESSION_BUS_ADDRESS" in self.env else ["dbus-run-session", "--"]
        return self.spawn([*bus, "sh", "-c", script, str(binary), *args], extra=extra,
                          drop=drop, stdout=log, stderr=log)

    def vesk_said(self) -> str:
        try:
            return self.vesk_output.read_text(errors="replace")[-4000:]
        except (AttributeError, OSError):
            return ""

    def pairing_link(self) -> str:
        """The QR code of the pairing window, read from a screenshot of the
        whole output as a phone's camera would."""
        shot = self.home / "pairing.png"

        def scan() -> str:
            self.screenshot(shot)
            r = subprocess.run([*ZBAR, str(shot)], capture_output=True, timeout=60)
            return r.stdout.decode().strip()

        return wait_for("a QR code on the screen", scan, timeout=30)

    # -- the phone (root, same namespace)

    def phone(self, *args: str, **kw) -> subprocess.Popen:
        state = self.home / "phone.json"
        argv = [PY, str(PHONE), args[0], *args[1:], "--state", str(state), "--host", "127.0.0.1"]
        p = subprocess.Popen(self.ns.wrap(argv), env={"PATH": SYSTEM_PATH}, text=True,
                             stdout=subprocess.PIPE, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def listener(self) -> tuple[subprocess.Popen, Lines]:
        """A phone connected and listening, that also sends clips on command."""
        self.wait_listening()
        p = self.phone("listen", "--commands", stdin=subprocess.PIPE)
        lines = Lines(p.stdout)
        event = json.loads(lines.next("the phone to connect", timeout=30))
        assert event["event"] == "connected", (event, self.vesk_said())
        return p, lines

    def wait_listening(self, port: int = 47823) -> None:
        """Until Vesk's server listens in the namespace."""
        def listening() -> bool:
            r = subprocess.run(self.ns.wrap(["ss", "-Hltn", f"sport = :{port}"]),
                               capture_output=True, text=True, timeout=30)
            return bool(r.stdout.strip())
        wait_for("Vesk to listen", listening, timeout=30, seen=self.vesk_said)

    # -- the end

    def close(self) -> None:
        for p in reversed(self.procs):
            _signal_group(p.pid, signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                _signal_group(p.pid, signal.SIGKILL)
                p.wait()
        # What the session's programs left behind (wl-copy's server, the
        # bus, Xwayland) lives in this test's namespace: ended by pid.
        for pid in self.ns_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def ns_pids(self) -> list[int]:
        own = os.readlink(f"/proc/{self.ns.holder.pid}/ns/net")
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.ns.holder.pid:
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/net") == own:
                    pids.append(int(entry))
            except OSError:
                pass
        return pids


# A session bus that offers nothing by activation: no key ring, no
# notification server, unless the test starts one.
BARE_BUS = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

PHONE_NAME = "Tom & Jerry_s Pixel"


def paired_home_for(vesk_binary: Path) -> Path:
    """A new home whose Vesk has paired the test phone (named PHONE_NAME),
    in a sway session of its own that has ended."""
    home = make_home()
    ns = Netns()
    s = Session(ns, home)
    try:
        s.start_vesk(vesk_binary, "--appairage")
        link = s.pairing_link()
        p = s.phone("pair", link, "--name", PHONE_NAME)
        out, _ = p.communicate(timeout=60)
        assert p.returncode == 0 and '"paired"' in out, (out, s.vesk_said())
    finally:
        s.close()
        ns.close()
    return home


def _signal_group(pid: int, sig: int) -> None:
    try:
        os.killpg(pid, sig)
    except ProcessLookupError:
        pass


def send_from_phone(p: subprocess.Popen, lines: Lines, text: str, sensitive: bool = False) -> None:
    p.stdin.write(json.dumps({"cmd": "send", "text": text, "sensitive": sensitive}) + "\n")
    p.stdin.flush()
    event = json.loads(lines.next("the phone's send"))
    assert event["event"] == "sent", event


def next_clip(lines: Lines, what: str, timeout: float = 15.0) -> dict:
    event = json.loads(lines.next(what, timeout=timeout))
    assert event["event"] == "clip", event
    return event
