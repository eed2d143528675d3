"""Vesk under a real firewalld: while the zone of the LAN does not let its port
in, the phones window and the tray's status say so, with the command that opens
it; once the port is opened, they say nothing more.

firewalld runs only inside the session's own network and mount namespaces, on
a system bus of the test's own, with its configuration in a temporary folder:
nothing of the machine's own firewall, bus or /etc is touched. The namespace
has loopback only, so firewalld's default zone is the one that applies.
"""

from __future__ import annotations

import html
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from desktop_harness import WaitTimedOut
from e2e_harness import PHONES_TITLE, REPO, Session, wait_for

pytestmark = pytest.mark.skipif(shutil.which("firewalld") is None,
                                reason="firewalld is missing (scripts/install-deps.sh)")

COMMAND = ("sudo firewall-cmd --permanent --add-service=vesk --add-service=mdns && "
           "sudo firewall-cmd --reload")


def start_firewalld(session: Session) -> None:
    root = session.root
    address = f"unix:path={root / 'system_bus'}"
    (root / "system.conf").write_text(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        f"<busconfig><type>system</type><listen>{html.escape(address)}</listen>"
        "<policy context=\"default\"><allow user=\"*\"/>"
        "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
    session.spawn(["dbus-daemon", "--nofork", f"--config-file={root / 'system.conf'}"],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the system bus", (root / "system_bus").exists, timeout=10)
    session.env["DBUS_SYSTEM_BUS_ADDRESS"] = address
    # The package's service, as it installs it; the rest is firewalld's default.
    config = root / "firewalld"
    (config / "services").mkdir(parents=True)
    (config / "zones").mkdir()
    shutil.copy(REPO / "packaging" / "linux" / "firewalld-vesk.xml",
                config / "services" / "vesk.xml")
    (config / "firewalld.conf").write_text("DefaultZone=public\nFirewallBackend=nftables\n")
    # What firewalld keeps under /run stays in this namespace.
    session.x(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    session.spawn(["/usr/sbin/firewalld", "--nofork", "--nopid", "--system-config", str(config),
                   "--log-file", str(root / "firewalld.log")],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("firewalld", lambda: firewall_cmd(session, "--state") == "running", timeout=60,
             every=0.5)


def firewall_cmd(session: Session, *args: str) -> str:
    r = subprocess.run(session.ns.wrap(["firewall-cmd", *args]), env=session.env,
                       capture_output=True, text=True, timeout=60)
    return r.stdout.strip()


@pytest.fixture
def firewalled(vesk_binary):
    session = Session("firewalld", vesk_binary)
    try:
        start_firewalld(session)
        yield session
    finally:
        session.close()


def test_closed_zone_is_said_until_the_port_is_opened(firewalled: Session):
    s = firewalled
    assert firewall_cmd(s, "--get-default-zone") == "public"
    assert "vesk" not in firewall_cmd(s, "--list-services").split()
    s.start_vesk("--telephones")
    window = s.window(PHONES_TITLE)
    shown = s.read_until("the firewall notice in the phones window", window,
                         "Le pare-feu bloque les téléphones", "firewall-closed", timeout=30)
    assert shown.has("La zone « public » de firewalld n'ouvre pas le port 47823"), shown.describe()
    # The command wraps in two lines of the window.
    for half in COMMAND.split(" --add-service=mdns"):
        assert shown.has(half), shown.describe()
    s.status_item("En attente du téléphone · Pare-feu : port 47823 fermé")

    # Opened (at run time, so the test writes no permanent configuration):
    # firewalld's signal alone brings the window and the tray back to normal.
    assert firewall_cmd(s, "--add-service=vesk") == "success"
    s.read_until("the firewall notice to go", window, "Le pare-feu bloque les téléphones",
                 "firewall-open", absent=True, timeout=30)
    s.status_item("En attente du téléphone")

    # Closed again, and firewalld stopped: the notice comes back, then goes
    # with firewalld.
    assert firewall_cmd(s, "--remove-service=vesk") == "success"
    s.read_until("the firewall notice to come back", window,
                 "Le pare-feu bloque les téléphones", "firewall-closed-again", timeout=30)
    assert firewall_cmd(s, "--state") == "running"


NOBODY = 65534


def test_zone_unread_by_a_user_is_a_hint_and_never_a_prompt(firewalled: Session):
    """A user whom polkit does not authorise for zone settings without a
    password (Debian's default policy, with polkitd on the test's system bus):
    Vesk does not make it ask, and the window says only that firewalld is
    active, with the command; the tray says nothing."""
    s = firewalled
    polkitd = Path("/usr/lib/polkit-1/polkitd")
    if not polkitd.exists():
        pytest.skip("polkitd is missing")
    os.chmod(s.root, 0o711)  # the system bus's socket is inside; polkitd drops to its user
    s.spawn([str(polkitd), "--no-debug"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("polkitd on the system bus", lambda: "org.freedesktop.PolicyKit1" in s.x(
        ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
         "org.freedesktop.DBus.ListNames"]), timeout=20)
    home = s.root / "user"
    for sub in ("data", "config", "cache", "runtime"):
        (home / sub).mkdir(parents=True)
    for path in [home, *home.iterdir()]:
        os.chown(path, NOBODY, NOBODY)
    (home / "runtime").chmod(0o700)
    env = dict(s.env, HOME=str(home), XDG_DATA_HOME=str(home / "data"),
               XDG_CONFIG_HOME=str(home / "config"), XDG_CACHE_HOME=str(home / "cache"),
               XDG_RUNTIME_DIR=str(home / "runtime"))
    # A session bus of the user's own, with nothing to activate: no key ring
    # comes to ask for a password, and the key goes to its file.
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    (home / "session.conf").write_text(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
    log = open(s.root / "vesk-user.log", "ab")  # noqa: SIM115
    s.procs.append(subprocess.Popen(
        s.ns.wrap(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                   "dbus-run-session", f"--config-file={home / 'session.conf'}", "--",
                   str(s.vesk_binary), "--telephones"]),
        env=env, stdout=log, stderr=log, start_new_session=True))
    log.close()
    said = s.root / "vesk-user.log"
    try:
        window = wait_for("the phones window of the user's vesk",
                          lambda: s.windows(PHONES_TITLE), timeout=30)[0]
    except WaitTimedOut:
        pytest.fail("no phones window; vesk said:\n" + said.read_text(errors="replace")[-2000:])
    shown = s.read_until("the firewalld hint in the phones window", window,
                         "Si les téléphones ne trouvent pas Vesk, la zone « public »",
                         "firewall-hint", timeout=30)
    assert shown.has("bloque peut-être le port 47823"), shown.describe()
    assert not shown.has("Le pare-feu bloque les téléphones"), shown.describe()
    s.status_item("En attente du téléphone")
