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
import shutil
import subprocess

import pytest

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
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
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
