"""Vesk as a person uses it: the real program on a private desktop, with phones
that are nothing but the independent test phone.

The stories of the main desktop run in order on one session (first start,
pairing, sync both ways, forgetting, quitting, restarting); the failure paths
that need a different desktop (no key ring, no notification area) have their
own.
"""

from __future__ import annotations

import json
import time

import pytest

from e2e_harness import (PAIRING_TITLE, PHONES_TITLE, PREFERRED_PORT, PairingLink, PhoneClosed,
                         Session, fingerprint, say, wait_for)
from phone import b64_encode, public_key_of

ALICE, BRUNO = "Pixel Alice", "Galaxy Bruno"


class Story:
    """What the chain of stories on the main desktop hands from one to the next."""
    phones: dict = {}
    desktop_key: bytes = b""


def pair_from_window(session: Session, phone, how: str) -> PairingLink:
    from e2e_harness import link_of
    text, shot = link_of(session, f"pairing-{how}")
    link = PairingLink.parse(text)
    name = phone.pair(link, hosts=["127.0.0.1"])
    say(f"{phone.name} paired with the desktop {name!r} on port {link.port}")
    return link


def devices_json(session: Session) -> list:
    path = session.data_dir / "devices.json"
    return json.loads(path.read_text()) if path.exists() else []


# --------------------------------------------------------------------------
# The main desktop


@pytest.mark.chain
def test_first_start(desk):
    say("Starting vesk on an empty account")
    desk.start_vesk()
    icon = wait_for("the tray icon", desk.tray_icon, seen=desk.context)
    say(f"The icon is in the notification area at {icon}")
    menu = desk.status_item("En attente du téléphone")
    say(f"Its menu's first line reads 'En attente du téléphone' ({menu.path})")

    secret = desk.secret()
    assert secret is not None and len(secret) == 32, \
        f"no 32-byte identity in the key store: {secret!r}{desk.context()}"
    Story.desktop_key = public_key_of(secret)
    say(f"The key store holds the identity; fingerprint {fingerprint(Story.desktop_key)}")
    assert not desk.data_dir.exists(), \
        f"the data folder was written on first start: {list(desk.data_dir.iterdir())}"


@pytest.mark.chain
def test_pairing_by_qr_code(desk):
    say("Choosing 'Associer un téléphone…' in the tray menu")
    desk.menu_choose("Associer un téléphone")
    desk.window(PAIRING_TITLE)
    alice = desk.phone(ALICE)
    link = pair_from_window(desk, alice, "qr")
    assert link.public_key == Story.desktop_key, "the link carries another key than the stored one"
    Story.phones[ALICE] = alice

    wait_for("the pairing window to close", lambda: not desk.windows(PAIRING_TITLE),
             seen=desk.context)
    shot = desk.read_until("the phone shown connected in the phones window", PHONES_TITLE,
                           "Connecté · associé le", "phones")
    assert shot.has(ALICE), shot.describe()
    say(f"The phones window lists {ALICE} as connected ({shot.path})")
    desk.status_item(f"Connecté à {ALICE}")
    say(f"The status item reads 'Connecté à {ALICE}'")

    stored = devices_json(desk)
    assert [(d["public_key"], d["name"]) for d in stored] == \
        [(b64_encode(alice.public_key), ALICE)], stored
