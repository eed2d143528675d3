"""The order of the pairing link's addresses on a desk with real interfaces:
a bridge with no port standing for docker0, a tun device held open as a VPN
client holds it (100.64.0.1, the shared range mesh VPNs use), and the LAN
veth with the default route, made first or last. A phone dials the link's
addresses in order, 3 s each, as a phone written from the design does; its
router drops what it cannot deliver, so an address it cannot reach costs it
the whole 3 s. In both orders of interfaces the link names the LAN first and the
phone's first dial is welcomed.
"""

from __future__ import annotations

import asyncio
import time

import pytest

import phone as P
from lan_namespaces import Lan, namespaces_permitted
from vesk_host import unavailable

LAN_ADDRESS, DOCKER, VPN = "10.88.1.9", "172.17.0.1", "100.64.0.1"
DIAL_TIMEOUT = 3.0


def add_docker_and_vpn(lan: Lan) -> None:
    lan.run(lan.desk, "ip", "link", "add", "docker0", "type", "bridge")
    lan.configure(lan.desk, "docker0", [f"{DOCKER}/16"])
    lan.hold_tun(lan.desk, "tun0")
    lan.configure(lan.desk, "tun0", [f"{VPN}/10"])


def add_lan(lan: Lan) -> None:
    lan.add_veth()
    lan.configure(lan.desk, lan.desk_if, [f"{LAN_ADDRESS}/24"])
    lan.configure(lan.phone, lan.phone_if, ["10.88.1.50/24"])
    # Both default routes go to a router that sends nothing back: the
    # phone's frames for it carry an address no interface answers to, so a
    # dial of an address it cannot reach waits out its whole timeout.
    lan.run(lan.desk, "ip", "route", "add", "default", "via", "10.88.1.1", "dev", lan.desk_if)
    lan.run(lan.phone, "ip", "neigh", "add", "10.88.1.1", "lladdr", "02:00:5e:00:35:01",
            "nud", "permanent", "dev", lan.phone_if)
    lan.run(lan.phone, "ip", "route", "add", "default", "via", "10.88.1.1", "dev", lan.phone_if)


@pytest.mark.parametrize("lan_comes", ["last", "first"])
def test_the_link_names_the_lan_first(build_dir, tmp_path, figures, lan_comes):
    if not namespaces_permitted():
        unavailable("ip netns add is not permitted here")
    lan = Lan("link")
    serve = None
    phone = None
    try:
        steps = [add_docker_and_vpn, add_lan] if lan_comes == "last" else [add_lan, add_docker_and_vpn]
        for step in steps:
            step(lan)
        system_order = [line.split()[3].split("/")[0] for line in
                        lan.run(lan.desk, "ip", "-4", "-o", "addr", "show").splitlines()
                        if not line.split()[3].startswith("127.")]
        expected_system = [DOCKER, VPN, LAN_ADDRESS] if lan_comes == "last" \
            else [LAN_ADDRESS, DOCKER, VPN]
        assert system_order == expected_system, system_order

        serve = lan.serve(build_dir, tmp_path, ["--port", "0", "--no-advertise"])
        serve.listening()
        link = P.PairingLink.parse(serve.begin_pairing())
        assert link.hosts == [LAN_ADDRESS, DOCKER, VPN], link.hosts

        phone = lan.phone_on_lan(name="Composeur", timeout=DIAL_TIMEOUT)
        started = time.monotonic()
        dials = 0

        async def dial_in_order() -> None:
            nonlocal dials
            for host in link.hosts:
                dials += 1
                try:
                    await phone.phone.open(host, link.port)
                    return
                except (OSError, asyncio.TimeoutError):
                    continue
            raise AssertionError("no address of the link answered")

        phone._call(dial_in_order)
        assert phone.pair(link, hosts=[LAN_ADDRESS]) == link.name
        welcomed_after = time.monotonic() - started
        figures(f"link_order_lan_{lan_comes}", {"h": ",".join(link.hosts), "dials": dials,
                                                "welcomed_after_s": round(welcomed_after, 2)})
        assert dials == 1, f"{dials} dials before the desktop answered ({welcomed_after:.1f} s)"
    finally:
        if phone is not None:
            phone.shutdown()
        if serve is not None:
            serve.check_stopped()
        lan.close()
