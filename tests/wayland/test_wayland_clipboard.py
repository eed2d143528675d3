"""The clipboard in a headless sway session: Vesk reads and writes it over
data-control, so text moves whatever has focus, from the first moment of a
login on. Each test's session is a fresh login with the paired home: no X11
window is ever focused in it."""

from __future__ import annotations

import subprocess
from pathlib import Path

from wayland_harness import Session, next_clip, send_from_phone, wait_for

HINT = "x-kde-passwordManagerHint"
MIB = 1 << 20
# The smallest PNG: an image on the clipboard, with no text type.
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000002000100e221bc330000000049454e44ae426082")


def no_x11_window(session: Session) -> None:
    shells = [v.get("shell") for v in session.views()]
    assert "xwayland" not in shells, shells


def test_copies_reach_the_phone_whatever_has_focus(sway, vesk_binary):
    sway.wl_copy("déjà là au démarrage")
    sway.start_vesk(vesk_binary)
    phone, lines = sway.listener()

    # The login case: Vesk in the tray, nothing focused, no X11 window at all.
    assert sway.focused() is None
    sway.wl_copy("A")
    assert next_clip(lines, "a copy with nothing focused", timeout=6)["text"] == "A"

    # A Wayland client has the focus.
    # The session user has no login shell: foot runs a command of its own.
    sway.spawn(["foot", "sleep", "600"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("foot to have the focus",
             lambda: (sway.focused() or {}).get("app_id") == "foot")
    sway.wl_copy("B")
    assert next_clip(lines, "a copy with foot focused", timeout=6)["text"] == "B"

    # A-B-A sends all three; the same text twice in a row once; an image in
    # between changes nothing, so the text before it is not sent again.
    sway.wl_copy("A")
    sway.wl_copy("A")
    sway.wl_copy(PNG, mime="image/png")
    sway.wl_copy("A")
    sway.wl_copy("C")
    assert [next_clip(lines, "A, then C")["text"] for _ in range(2)] == ["A", "C"]
    no_x11_window(sway)
    assert "déjà là au démarrage" not in str(lines.seen)


def test_phone_text_pastes_with_its_mark_and_is_not_sent_back(sway, vesk_binary):
    sway.start_vesk(vesk_binary)
    phone, lines = sway.listener()

    send_from_phone(phone, lines, "du téléphone")
    wait_for("the phone's text in wl-paste",
             lambda: sway.wl_paste() == "du téléphone".encode())
    assert HINT not in sway.clipboard_types()

    send_from_phone(phone, lines, "mot de passe", sensitive=True)
    wait_for("the sensitive text in wl-paste",
             lambda: sway.wl_paste() == "mot de passe".encode())
    assert HINT in sway.clipboard_types()
    assert sway.wl_paste(HINT) == b"secret"

    # Not echoed: the next clip the phone sees is the next local copy.
    sway.wl_copy("copié ensuite")
    assert next_clip(lines, "the next local copy")["text"] == "copié ensuite"
    no_x11_window(sway)


def test_a_mebibyte_both_ways_and_not_a_byte_more(sway, vesk_binary):
    sway.start_vesk(vesk_binary)
    phone, lines = sway.listener()
    # Two-byte characters, so that a cut in the middle of one would show.
    largest = "é" * (MIB // 2)
    sway.wl_copy(largest)
    assert next_clip(lines, "the 1 MiB copy", timeout=30)["text"] == largest
    sway.wl_copy("x" * (MIB + 1))
    sway.wl_copy("après")
    assert next_clip(lines, "the copy after the oversized one")["text"] == "après"

    from_phone = "ü" * (MIB // 2 - 1) + "!!"
    send_from_phone(phone, lines, from_phone)
    wait_for("the 1 MiB text in wl-paste", lambda: sway.wl_paste() == from_phone.encode(),
             timeout=30)


def test_qt_on_wayland_without_an_x11_display(sway, vesk_binary):
    """The toolkit itself on Wayland and no DISPLAY at all: the clipboard
    does not need X11."""
    sway.start_vesk(vesk_binary, extra={"QT_QPA_PLATFORM": "wayland"}, drop=("DISPLAY",))
    phone, lines = sway.listener()
    sway.wl_copy("sans X11")
    assert next_clip(lines, "a copy without X11")["text"] == "sans X11"
    send_from_phone(phone, lines, "vers Wayland")
    wait_for("the phone's text in wl-paste", lambda: sway.wl_paste() == "vers Wayland".encode())


def test_a_compositor_without_data_control_is_refused_in_one_line(weston, vesk_binary):
    vesk = weston.start_vesk(vesk_binary)
    line = ("Vesk: Presse-papiers indisponible : le compositeur Wayland n'offre pas le "
            "protocole data-control, et aucun affichage X11\n")
    wait_for("the refusal", lambda: line in weston.vesk_said(), seen=weston.vesk_said)
    # It stays up (pairing and the phones still work), saying it once.
    assert vesk.poll() is None, weston.vesk_said()
    assert weston.vesk_said().count("Presse-papiers") == 1


def own(session: Session, *args: str) -> subprocess.Popen:
    """Takes the clipboard with owner.py (as the session's user)."""
    here = Path(__file__).resolve().parent
    p = session.spawn(["/usr/bin/python3", str(here / "owner.py"), *args], stdout=subprocess.PIPE)
    assert p.stdout.readline().strip() == b"owner"
    return p


def own_x11(session: Session, *args: str) -> subprocess.Popen:
    """Takes the clipboard as an X11 client through Xwayland, from its own
    focused window, as when the user copies in an X11 program: sway takes an
    X11 client's selection only then (the desktop suite's xpeer.py, as the
    session's user)."""
    xpeer = Path(__file__).resolve().parents[1] / "desktop" / "xpeer.py"
    p = session.spawn(["/usr/bin/python3", str(xpeer), "own", *args, "--window"],
                      stdout=subprocess.PIPE)
    assert p.stdout.readline().strip() == b"owned"
    return p


def test_an_owner_that_never_answers_holds_up_nothing(sway, vesk_binary):
    """Every wait of a read is bounded: an owner that takes the clipboard and
    never writes stalls neither the monitor nor the writer."""
    sway.start_vesk(vesk_binary)
    phone, lines = sway.listener()
    own(sway, "jamais lu", "--ignore", "-1")
    send_from_phone(phone, lines, "pendant le silence")
    wait_for("the phone's text in wl-paste",
             lambda: sway.wl_paste() == "pendant le silence".encode())
    sway.wl_copy("après le silence")
    assert next_clip(lines, "the copy after the mute owner")["text"] == "après le silence"


def test_an_owner_that_answers_late_is_read_again(sway, vesk_binary):
    """A busy owner is not a mute one: a read that stalled is tried again."""
    sway.start_vesk(vesk_binary)
    phone, lines = sway.listener()
    own(sway, "enfin lu", "--ignore", "1")
    assert next_clip(lines, "the text of the late owner")["text"] == "enfin lu"


def test_a_text_a_password_manager_marked_is_not_sent_nor_later_unmarked(sway, vesk_binary):
    sway.start_vesk(vesk_binary)
    phone, lines = sway.listener()
    own(sway, "s3cret-de-test", "--hint")
    wait_for("the marked text on the clipboard", lambda: HINT in sway.clipboard_types())
    # The same text without the mark is not sent until another was seen.
    sway.wl_copy("s3cret-de-test")
    sway.wl_copy("ordinaire")
    assert next_clip(lines, "the next ordinary copy")["text"] == "ordinaire"


def test_an_x11_password_manager_through_xwayland_is_never_sent(sway, vesk_binary):
    """sway's bridge gives Wayland only the MIME types of an X11 owner's
    targets, so the hint is not on the Wayland side: Vesk asks the X11 owner
    itself. The same owner without the hint is sent, as any X11 copy."""
    sway.start_vesk(vesk_binary)
    phone, lines = sway.listener()
    secrets = [f"s3cret-x11-{i}" for i in range(5)]
    for secret in secrets:
        own_x11(sway, secret, "--hint")
        wait_for("the X11 owner's text in wl-paste", lambda: sway.wl_paste() == secret.encode())
        # What makes this case: the hint is only on the X11 side.
        assert HINT not in sway.clipboard_types()
    own_x11(sway, "x11 sans marque")
    assert next_clip(lines, "the X11 copy without the hint")["text"] == "x11 sans marque"
    sway.wl_copy("ordinaire")
    assert next_clip(lines, "the next Wayland copy")["text"] == "ordinaire"
    assert not any(secret in str(lines.seen) for secret in secrets)


def test_an_owner_killed_in_the_middle_of_its_answer_sends_nothing(sway, vesk_binary):
    """The owner writes 6 bytes and dies: its pipe ends as if the text were
    whole, but its selection is withdrawn, and the piece is not sent."""
    sway.start_vesk(vesk_binary)
    phone, lines = sway.listener()
    owner = own(sway, "un texte coupé net", "--die-after", "6")
    # Killed by itself once Vesk, the only reader, asked for the text.
    owner.wait(timeout=30)
    sway.wl_copy("après la mort")
    assert next_clip(lines, "the copy after the dead owner")["text"] == "après la mort"
