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
                         Session, fingerprint, link_of, say, wait_for)
from phone import b64_encode, public_key_of

ALICE, BRUNO = "Pixel Alice", "Galaxy Bruno"


class Story:
    """What the chain of stories on the main desktop hands from one to the next."""
    phones: dict = {}
    desktop_key: bytes = b""


def pair_from_window(session: Session, phone, how: str) -> PairingLink:
    text, shot = link_of(session, f"pairing-{how}")
    link = PairingLink.parse(text)
    name = phone.pair(link, hosts=["127.0.0.1"])
    say(f"{phone.name} paired with the desktop {name!r} on port {link.port}")
    return link


def reopen_pairing_window(session: Session) -> str:
    """Closes the open pairing window and opens a new one from the tray."""
    session.close_window(session.window(PAIRING_TITLE))
    wait_for("the pairing window to close", lambda: not session.windows(PAIRING_TITLE),
             seen=session.context)
    session.menu_choose("Associer un téléphone")
    return session.window(PAIRING_TITLE)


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


def drain(phone, seconds: float = 1.5) -> list[str]:
    """Texts of the clips that reach the phone within `seconds` of quiet."""
    texts = []
    while (received := phone.try_recv(seconds)) is not None:
        texts.append(received.message.get("text"))
    return texts


@pytest.mark.chain
def test_pairing_by_copied_code_and_the_old_code_dies(desk):
    say("Opening the pairing window, then closing it: its code must die")
    desk.menu_choose("Associer un téléphone")
    first, _ = link_of(desk, "pairing-first")
    reopen_pairing_window(desk)

    bruno = desk.phone(BRUNO)
    with pytest.raises(PhoneClosed) as refused:
        bruno.pair(first, hosts=["127.0.0.1"])
    assert refused.value.code == 4403, f"the old code was answered with {refused.value}"
    say("With a new window open, the old code is refused (close code 4403)")
    # A wrong code spends the pending one too: the user opens the window again.
    window = reopen_pairing_window(desk)

    screen = desk.read_until("the copy button", window, "Copier le code d'association",
                             "pairing-copy")
    desk.click_label(screen, "Copier le code")
    copied = wait_for("the pairing code on the clipboard",
                      lambda: (t := desk.clipboard().strip()).startswith("vesk://") and t,
                      seen=lambda: f"(clipboard: {desk.clipboard()!r})")
    after = desk.read_until("the button to read 'Code copié'", window, "Code copié",
                            "pairing-copied")
    say(f"The copy button put the code on the clipboard and now reads 'Code copié' "
        f"({after.path})")
    qr, _ = link_of(desk, "pairing-copied-qr")
    assert copied == qr, "the copied code differs from the QR code of the same window"

    bruno.pair(copied, hosts=["127.0.0.1"])
    Story.phones[BRUNO] = bruno
    say(f"{BRUNO} paired with the pasted code")
    wait_for("the pairing window to close", lambda: not desk.windows(PAIRING_TITLE),
             seen=desk.context)
    assert [d["name"] for d in devices_json(desk)] == [ALICE, BRUNO]
    # The server lists connections in no particular order.
    desk.status_item(f"Connecté à {ALICE}, {BRUNO}", f"Connecté à {BRUNO}, {ALICE}")
    # The copied code was ordinary clipboard text, so the connected phone got
    # it like any copy; clear it out of the way of the next stories.
    drain(Story.phones[ALICE])
    drain(bruno)


@pytest.mark.chain
def test_desktop_copy_reaches_both_phones_but_a_password_does_not(desk):
    alice, bruno = Story.phones[ALICE], Story.phones[BRUNO]
    text = "Réunion à 14 h — salle « Mistral » ✓"
    say(f"Copying {text!r} on the desktop")
    desk.set_clipboard(text)
    copied_at = time.monotonic()
    for phone in (alice, bruno):
        clip = phone.recv_clip(5.0)
        assert (clip["text"], clip["sensitive"]) == (text, False), clip
        say(f"{phone.name} received it after {time.monotonic() - copied_at:.2f} s")

    say("Copying a password from a password manager (marked secret)")
    desk.copy_password("hunter2-tres-secret")
    assert "x-kde-passwordManagerHint" in desk.clipboard_targets()
    for phone in (alice, bruno):
        leaked = phone.try_recv(2.0)
        assert leaked is None, f"{phone.name} received the password: {leaked.plaintext!r}"
    say("Neither phone received the password")
    # The monitor is still running: the next ordinary copy goes out.
    desk.set_clipboard("après le mot de passe")
    assert alice.recv_clip(5.0)["text"] == "après le mot de passe"
    assert bruno.recv_clip(5.0)["text"] == "après le mot de passe"


@pytest.mark.chain
def test_phone_text_lands_on_the_desktop_and_is_not_echoed(desk):
    alice, bruno = Story.phones[ALICE], Story.phones[BRUNO]
    say(f"{ALICE} sends a text")
    alice.send_clip("Depuis le téléphone d'Alice")
    wait_for("the phone's text on the desktop clipboard",
             lambda: desk.clipboard() == "Depuis le téléphone d'Alice",
             seen=lambda: f"(clipboard: {desk.clipboard()!r})")
    say("It is on the desktop clipboard")

    say(f"{BRUNO} sends a text marked sensitive")
    bruno.send_clip("code-secret-du-telephone", sensitive=True)
    wait_for("the sensitive text on the desktop clipboard",
             lambda: desk.clipboard() == "code-secret-du-telephone",
             seen=lambda: f"(clipboard: {desk.clipboard()!r})")
    targets = desk.clipboard_targets()
    assert "x-kde-passwordManagerHint" in targets, targets
    assert desk.clipboard_as("x-kde-passwordManagerHint") == "secret"
    say("It is on the clipboard with the password-manager hint 'secret'")

    screen = desk.read_until("the notice in the hero card", PHONES_TITLE,
                             f"Texte reçu de {BRUNO} · à l'instant", "phones-notice", timeout=4)
    say(f"The phones window reads 'Texte reçu de {BRUNO} · à l'instant' ({screen.path})")

    # Two monitor polls later, neither text has come back to a phone.
    for phone in (alice, bruno):
        echoed = drain(phone, 1.5)
        assert echoed == [], f"{phone.name} got the desktop's echo: {echoed}"
