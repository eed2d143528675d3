"""Vesk as a person uses it: the real program on a private desktop, with phones
that are nothing but the independent test phone.

The stories of the main desktop run in order on one session (first start,
pairing, sync both ways, forgetting, quitting, restarting); the failure paths
that need a different desktop (no key ring, no notification area) have their
own.
"""

from __future__ import annotations

import json
import subprocess
import time

import pytest

from e2e_harness import (PAIRING_TITLE, PHONES_TITLE, PREFERRED_PORT, PairingLink, PhoneClosed,
                         Session, fingerprint, key, link_of, say, wait_for)
from phone import b64_encode, public_key_of

ALICE, BRUNO = "Pixel Alice", "Galaxy Bruno"


class Story:
    """What the chain of stories on the main desktop hands from one to the next."""
    phones: dict = {}
    desktop_key: bytes = b""


def pair_from_window(session: Session, phone, how: str) -> PairingLink:
    text, _ = link_of(session, f"pairing-{how}")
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
    """First start: the tray icon, the status item, the identity, no files."""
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
    assert not list(desk.root.glob("vesk-*")), "fallback files were written on first start"


@pytest.mark.chain
def test_pairing_by_qr_code(desk):
    """Pairing a phone by scanning the QR code."""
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
    """Pairing a second phone with the copied code; a closed window's code is dead."""
    say("Opening the pairing window, then closing it: its code must die")
    desk.menu_choose("Associer un téléphone")
    first, _ = link_of(desk, "pairing-first")
    window = reopen_pairing_window(desk)
    shown, _ = link_of(desk, "pairing-second")
    assert shown != first, "a new window shows the closed window's code"

    bruno = desk.phone(BRUNO)
    with pytest.raises(PhoneClosed) as refused:
        bruno.pair(first, hosts=["127.0.0.1"])
    assert refused.value.code == 4403, f"the old code was answered with {refused.value}"
    say("With a new window open, the old code is refused (close code 4403)")
    # That attempt used up the open window's code too (one attempt per code);
    # the window, whose footnote says its code is valid while it is open,
    # shows a new one at once.
    renewed = wait_for("a new code in the open pairing window",
                       lambda: (code := link_of(desk, "pairing-renewed")[0]) != shown and code,
                       seen=desk.context)
    assert desk.windows(PAIRING_TITLE) == [window], "the pairing window did not stay open"
    say("The open window now shows a new code")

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
    assert copied == qr == renewed, "the copied code differs from the QR code of the same window"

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
    """A text copied on the desktop reaches the phones; a password does not."""
    phones = list(Story.phones.values())
    text = "Réunion à 14 h — salle « Mistral » ✓"
    say(f"Copying {text!r} on the desktop")
    desk.set_clipboard(text)
    copied_at = time.monotonic()
    for phone in phones:
        clip = phone.recv_clip(5.0)
        assert (clip["text"], clip["sensitive"]) == (text, False), clip
        say(f"{phone.name} received it after {time.monotonic() - copied_at:.2f} s")

    say("Copying a password from a password manager (marked secret)")
    desk.copy_password("hunter2-tres-secret")
    for phone in phones:
        leaked = phone.try_recv(2.0)
        assert leaked is None, f"{phone.name} received the password: {leaked.plaintext!r}"
    say("Neither phone received the password")
    # The monitor is still running: the next ordinary copy goes out.
    desk.set_clipboard("après le mot de passe")
    for phone in phones:
        assert phone.recv_clip(5.0)["text"] == "après le mot de passe"


@pytest.mark.chain
def test_phone_text_lands_on_the_desktop_and_is_not_echoed(desk):
    """A phone's text lands on the desktop clipboard and is not sent back."""
    phones = list(Story.phones.values())
    first, last = phones[0], phones[-1]
    say(f"{first.name} sends a text")
    first.send_clip("Depuis le téléphone")
    wait_for("the phone's text on the desktop clipboard",
             lambda: desk.clipboard() == "Depuis le téléphone",
             seen=lambda: f"(clipboard: {desk.clipboard()!r})")
    say("It is on the desktop clipboard")

    say(f"{last.name} sends a text marked sensitive")
    last.send_clip("code-secret-du-telephone", sensitive=True)
    wait_for("the sensitive text on the desktop clipboard",
             lambda: desk.clipboard() == "code-secret-du-telephone",
             seen=lambda: f"(clipboard: {desk.clipboard()!r})")
    targets = desk.clipboard_targets()
    assert "x-kde-passwordManagerHint" in targets, targets
    assert desk.clipboard_as("x-kde-passwordManagerHint") == "secret"
    say("It is on the clipboard with the password-manager hint 'secret'")

    notice = f"Texte reçu de {last.name} · à l'instant"
    screen = desk.read_until("the notice in the hero card", PHONES_TITLE, notice,
                             "phones-notice", timeout=4)
    say(f"The phones window reads {notice!r} ({screen.path})")

    # Two monitor polls later, neither text has come back to a phone.
    for phone in phones:
        echoed = drain(phone, 1.5)
        assert echoed == [], f"{phone.name} got the desktop's echo: {echoed}"


def oublier_buttons(screen) -> list:
    return [w for w in screen.words if w.line[0] == 0 and key(w.text) == "oublier"]


@pytest.mark.chain
def test_forget_closes_the_phone_and_refuses_it_after(desk):
    """Forgetting a phone closes it and refuses it afterwards."""
    bruno = Story.phones[BRUNO]
    screen = desk.read_until("both rows", PHONES_TITLE, "Galaxy Bruno", "phones-before-forget")
    assert len(oublier_buttons(screen)) == 2, screen.describe()
    # The hero card above the list names the phone too; its row is the lowest.
    row = max((w for w in screen.words if w.line[0] == 0 and key(w.text) == "bruno"),
              key=lambda w: w.y, default=None)
    assert row is not None, screen.describe()
    say(f"Clicking 'Oublier' on the row of {BRUNO}")
    desk.click_label(screen, "Oublier", near_y=row.y)

    try:
        code = bruno.expect_close(10.0)
    except TimeoutError:
        pytest.fail(f"{BRUNO}'s connection stayed open after the click; {screen.describe()}")
    assert code == 4403
    say("Its connection was closed with 4403")
    after = wait_for("the row to go", lambda: len(oublier_buttons(
        s := desk.screen(desk.window(PHONES_TITLE), "phones-after-forget"))) == 1 and s,
        seen=desk.context)
    assert [d["name"] for d in devices_json(desk)] == [ALICE], after.describe()
    say(f"The row is gone from the phones window ({after.path}) and from devices.json")

    with pytest.raises(PhoneClosed) as refused:
        bruno.connect("127.0.0.1", PREFERRED_PORT, Story.desktop_key)
        bruno.expect_close(10.0)
    assert refused.value.code == 4403
    say("Its next connection is refused with 4403")


@pytest.mark.chain
def test_quit_exits_0_and_the_phone_sees_the_end(desk):
    """Quitting from the menu."""
    alice = Story.phones[ALICE]
    say("Choosing 'Apparence' > 'Sombre', to find it again after a restart")
    desk.menu_choose("Apparence", "Sombre")
    appearance = desk.data_dir / "appearance"
    wait_for("the appearance file", lambda: appearance.exists() and appearance.read_bytes()
             == b"dark", seen=lambda: f"({appearance}: "
             f"{appearance.read_bytes() if appearance.exists() else 'missing'})")

    say("Choosing 'Quitter Vesk'")
    desk.menu_choose("Quitter Vesk")
    status = desk.vesk.wait(15)
    assert status == 0, desk.context()
    code = alice.expect_close(10.0)
    say(f"vesk exited with 0 and {ALICE}'s connection ended (code {code})")


def brightness(session: Session, window: str, name: str) -> tuple[float, str]:
    shot = session.shot_path(name)
    session.x(["import", "-window", window, str(shot)], check=True)
    mean = subprocess.run(["convert", str(shot), "-colorspace", "Gray", "-format", "%[fx:mean]",
                           "info:"], capture_output=True, text=True, check=True).stdout
    return float(mean), str(shot)


@pytest.mark.chain
def test_restart_keeps_identity_phone_and_appearance(desk):
    """A restart keeps the identity, the phone and the appearance."""
    say("Starting vesk again, with the phones window")
    desk.start_vesk("--telephones")
    window = desk.window(PHONES_TITLE)
    alice = Story.phones[ALICE]
    # The phone refuses a desktop whose key changed, so "trusted" here also
    # means the same identity and fingerprint as before.
    assert wait_for("the server", lambda: try_connect(alice), seen=desk.context) == "trusted"
    assert public_key_of(desk.secret()) == Story.desktop_key
    say(f"{ALICE} is recognised without pairing; fingerprint still "
        f"{fingerprint(Story.desktop_key)}")
    desk.read_until("the phone connected again", PHONES_TITLE, "Connecté · associé le",
                    "phones-restarted")
    mean, shot = brightness(desk, window, "phones-dark")
    assert mean < 0.35, f"the phones window is not dark after the restart: {shot} mean {mean:.2f}"
    say(f"The window is dark again ({shot})")


def try_connect(phone) -> str | None:
    try:
        return phone.connect("127.0.0.1", PREFERRED_PORT, Story.desktop_key)
    except (OSError, PhoneClosed, TimeoutError):
        return None


@pytest.mark.chain
def test_taken_port_gives_another_port_in_the_link(desk):
    """With port 47823 taken, another port, carried by the link."""
    desk.menu_choose("Quitter Vesk")
    assert desk.vesk.wait(15) == 0, desk.context()
    holder = desk.hold_port(PREFERRED_PORT)
    say(f"Another program now listens on {PREFERRED_PORT}; starting vesk with --appairage")
    desk.start_vesk("--appairage")
    link = PairingLink.parse(link_of(desk, "pairing-other-port")[0])
    assert link.port != PREFERRED_PORT
    alice = Story.phones[ALICE]
    assert alice.connect("127.0.0.1", link.port, Story.desktop_key) == "trusted"
    say(f"vesk listens on port {link.port}, the link carries it, and {ALICE} connects there")
    holder.kill()


# --------------------------------------------------------------------------
# A desktop without a key ring and without a notification area


def test_without_key_store_or_notification_area_it_still_syncs(vesk_binary):
    """Without a key store or a notification area, vesk still syncs, with
    its key in a private file of its data folder."""
    bare = Session("bare", vesk_binary, with_tray=False, with_keyring=False)
    try:
        bare.start_vesk("--telephones", "--appairage")
        # The windows open once the server listens: after the first start's
        # wait for a key ring that does not come.
        phones = bare.read_until("the tray error line", PHONES_TITLE,
                                 "Icône de barre des tâches indisponible :", "bare-phones",
                                 timeout=45)
        err = bare.vesk_stderr()
        assert "trousseau indisponible" not in err, f"stderr: {err!r}"
        assert bare.secret() is None
        key = bare.data_dir / "x25519.key"
        st = key.lstat()
        assert (oct(st.st_mode & 0o7777), st.st_size) == ("0o600", 32)

        phone = bare.phone(ALICE)
        link = PairingLink.parse(link_of(bare, "bare-pairing")[0])
        phone.pair(link, hosts=["127.0.0.1"])
        bare.set_clipboard("sans trousseau ni icône")
        assert phone.recv_clip(5.0)["text"] == "sans trousseau ni icône"
        phone.send_clip("retour du téléphone")
        wait_for("the phone's text on the clipboard",
                 lambda: bare.clipboard() == "retour du téléphone",
                 seen=lambda: f"(clipboard {bare.clipboard()!r}; {phones.path})")
    finally:
        bare.close()
