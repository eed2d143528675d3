"""The desktop's address changes under a paired phone (a new lease, a resume on
another network): the phone reconnects to the new address, and the
connection it had to the old one must not linger as a second "connected"
phone. Its segments can never leave, so once a clip is queued for it the
kernel's window probes keep TCP keep-alive from ever firing; the host must
end it within the keep-alive bound, clip or no clip.

Two network namespaces, desk and phone, joined by a veth pair. The desk has
an address that moves (10.35.1.9, then 10.35.1.10) and one that stays
(10.35.2.9), through which a paired phone has stopped reading: it must keep
its connection and its queue across the change.
"""

from __future__ import annotations

import socket
import time

import pytest

import phone as P
from lan_namespaces import Lan, namespaces_permitted
from vesk_host import unavailable

MIB = 1 << 20

OLD, NEW, STAYS = "10.35.1.9", "10.35.1.10", "10.35.2.9"


@pytest.fixture
def lan():
    if not namespaces_permitted():
        unavailable("ip netns add is not permitted here")
    made = Lan("addr")
    made.add_veth()
    made.configure(made.desk, made.desk_if, [f"{OLD}/24", f"{STAYS}/24"])
    made.configure(made.phone, made.phone_if, ["10.35.1.50/24", "10.35.2.50/24"])
    yield made
    made.close()


def move_desk_address(lan: Lan) -> None:
    lan.run(lan.desk, "ip", "addr", "del", f"{OLD}/24", "dev", lan.desk_if)
    lan.run(lan.desk, "ip", "addr", "add", f"{NEW}/24", "dev", lan.desk_if)


def stop_reading(phone: P.SyncPhone) -> None:
    def stop():
        transport = phone.phone.ws.transport
        transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        transport.pause_reading()
    phone._loop.call_soon_threadsafe(stop)


def read_again(phone: P.SyncPhone) -> None:
    def resume():
        transport = phone.phone.ws.transport
        transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        transport.resume_reading()
    phone._loop.call_soon_threadsafe(resume)


def listed(event: dict, phone: P.SyncPhone) -> int:
    return sum(d["fingerprint"] == phone.fingerprint for d in event["devices"])


@pytest.mark.parametrize("clip_for_the_ghost", [True, False], ids=["clip", "no_clip"])
def test_the_connection_to_a_vanished_address_goes(lan, build_dir, tmp_path, figures,
                                                   clip_for_the_ghost):
    serve = lan.serve(build_dir, tmp_path, ["--port", "0", "--no-advertise", "--hosts", OLD])
    phones: list[P.SyncPhone] = []

    def paired(name: str, host: str) -> P.SyncPhone:
        link = P.PairingLink.parse(serve.begin_pairing())
        phone = lan.phone_on_lan(name=name)
        phones.append(phone)
        phone.pair(link, hosts=[host])
        serve.wait_for("connected", where=lambda e: listed(e, phone) == 1)
        return phone

    try:
        serve.listening()
        bound = serve.limits["keepalive_idle_s"] + \
            serve.limits["keepalive_interval_s"] * serve.limits["keepalive_probes"] + 2
        leaving = paired("Pixel LAN", OLD)
        stalled = paired("Témoin", STAYS)
        # The bystander stops reading with clips queued for it: its window
        # closes while its kernel still answers.
        stop_reading(stalled)
        before = [chr(0x41 + i) * (MIB - i) for i in range(3)]
        for text in before:
            serve.command({"cmd": "broadcast", "text": text})
            assert leaving.recv_clip(timeout=30)["text"] == text

        seen = len(serve.events)
        moved_at = time.monotonic()
        move_desk_address(lan)
        # The phone finds the desktop again at its new address, with the
        # same key; its old connection is left as a phone leaves it.
        back = lan.phone_on_lan(secret=leaving.secret, name="Pixel LAN")
        phones.append(back)
        assert back.connect(NEW, serve.port, leaving.desktop_public_key) == "trusted"
        if clip_for_the_ghost:
            serve.command({"cmd": "broadcast", "text": "après le changement"})
            assert back.recv_clip(timeout=30)["text"] == "après le changement"
        else:
            back.ping()

        # Settled: a change of this phone's count since the move (the old
        # connection gone, or the new one added), and the latest list has it
        # once, with the stalled bystander still there.
        def settled() -> bool:
            lists = [e for e in serve.events[seen:] if e.get("event") == "connected"]
            return any(listed(e, leaving) != 1 for e in lists) and \
                (listed(lists[-1], leaving), listed(lists[-1], stalled)) == (1, 1)

        assert serve.wait_until(settled, timeout=max(1.0, moved_at + bound - time.monotonic())), \
            lan.sockets() + serve.describe()
        # When the old connection went: the first list after the move with
        # fewer of this phone than the one before it.
        count, gone_at = 1, None
        for event, at in zip(serve.events[seen:], serve.arrived[seen:]):
            if event.get("event") != "connected":
                continue
            if listed(event, leaving) < count:
                gone_at = at
                break
            count = listed(event, leaving)
        assert gone_at is not None
        gone_after = gone_at - moved_at
        assert gone_after <= bound, (gone_after, lan.sockets())
        figures(f"address_change_{'clip' if clip_for_the_ghost else 'no_clip'}",
                {"old_connection_gone_after_s": round(gone_after, 2), "bound_s": bound})

        # The stalled phone kept its connection and its queue: reading again,
        # it gets every clip in order.
        read_again(stalled)
        for text in before + (["après le changement"] if clip_for_the_ghost else []):
            assert stalled.recv_clip(timeout=60)["text"] == text
        stalled.ping()
    finally:
        for phone in phones:
            phone.shutdown()
        serve.check_stopped()
