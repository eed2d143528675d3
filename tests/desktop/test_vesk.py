"""The program `vesk` as a user meets it: started on an X display, living in
the notification area, pairing a phone from its QR code, syncing the
clipboard both ways, and quitting from its menu."""

from __future__ import annotations

import json
import subprocess
import time

import pytest
from vesk_host import SYSTEM_PATH

from desktop_harness import PAIRING_TITLE, PHONES_TITLE, ZBAR, Lines, wait_for


def pair(desktop) -> dict:
    link = desktop.pairing_link()
    assert link.startswith("vesk://pair?v=1&"), link
    assert "&p=47823" in link, link  # the preferred port is free in a fresh namespace
    [paired] = desktop.phone_run("pair", link, "--name", "Pixel de test")
    assert paired["event"] == "paired"
    return paired


def check_sync(desktop) -> None:
    """A text copied on the computer reaches the phone; one sent by the phone
    lands on the clipboard and is not sent back."""
    listener = desktop.phone("listen", "--count", "2")
    lines = Lines(listener.stdout)
    first = json.loads(lines.next("the phone to connect"))
    assert first["event"] == "connected"
    desktop.set_clipboard("copié sur l'ordinateur")
    clip = json.loads(lines.next("a clip on the phone"))
    assert (clip["event"], clip["text"]) == ("clip", "copié sur l'ordinateur")

    desktop.phone_run("send", "envoyé par le téléphone")
    wait_for("the phone's text on the clipboard",
             lambda: desktop.clipboard() == "envoyé par le téléphone")
    # Not echoed: the next clip the listener sees is the next local copy.
    desktop.set_clipboard("encore un")
    clip = json.loads(lines.next("the second clip"))
    assert clip["text"] == "encore un"
    assert listener.wait(timeout=10) == 0, lines.seen


def test_tray_pairing_sync_and_quit(desktop, vesk_binary):
    vesk = desktop.start_vesk(vesk_binary, "--appairage")
    wait_for("the tray icon", desktop.tray_icon)
    wait_for("the pairing window", lambda: desktop.windows(PAIRING_TITLE))
    geometry = desktop.x(["xdotool", "getwindowgeometry", desktop.windows(PAIRING_TITLE)[0]])
    assert "440x640" in geometry, geometry

    pair(desktop)
    # Pairing closes the pairing window (ending the offer) and opens the
    # phones window.
    wait_for("the phones window", lambda: desktop.windows(PHONES_TITLE))
    wait_for("the pairing window to close", lambda: not desktop.windows(PAIRING_TITLE))
    check_sync(desktop)

    # "Quitter Vesk" is the menu's last item.
    x, y = desktop.tray_icon()
    desktop.click_tray(x, y)
    wait_for("the menu", lambda: desktop.x(["xdotool", "search", "--onlyvisible", "--class", "vesk"]))
    desktop.x(["xdotool", "key", "Up", "Return"], check=True)
    assert vesk.wait(timeout=15) == 0, desktop.vesk_said()


def test_without_a_notification_area_it_still_runs_and_syncs(bare_desktop, vesk_binary):
    vesk = bare_desktop.start_vesk(vesk_binary, "--appairage")
    pair(bare_desktop)
    wait_for("the phones window", lambda: bare_desktop.windows(PHONES_TITLE))
    check_sync(bare_desktop)
    assert vesk.poll() is None


@pytest.mark.parametrize("display, error", [
    (None, "Vesk: Presse-papiers indisponible : aucun affichage Wayland ni X11\n"),
    # The toolkit's own words, ending in its fatal error.
    (":4093", "could not connect to display :4093\n"),
], ids=["unset", "unreachable"])
def test_no_display_is_exit_status_1_with_the_error(vesk_binary, display, error, home):
    env = {"PATH": SYSTEM_PATH, "HOME": str(home), "XDG_DATA_HOME": str(home / "data")}
    if display:
        env["DISPLAY"] = display
    r = subprocess.run([str(vesk_binary)], env=env, capture_output=True, timeout=30)
    stderr = r.stderr.decode(errors="replace")
    assert (r.returncode, error in stderr) == (1, True), stderr


def test_a_right_code_shows_no_second_one_while_its_pairing_is_saved(desktop, vesk_binary):
    """The desktop takes a right code, saves devices.json (two fsyncs) and
    only then reports the pairing. strace makes each fsync last a second, so
    that save spans ticks; the pairing window must show the first code until
    it closes, never a second one."""
    env = dict(desktop.env, DBUS_SESSION_BUS_ADDRESS=f"unix:path={desktop.home}/no-such-bus")
    vesk = subprocess.Popen(
        desktop.ns.wrap(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                         "-e", "inject=fsync:delay_enter=1000000", str(vesk_binary),
                         "--appairage"]),
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    desktop.procs.append(vesk)
    first = desktop.pairing_link()
    phone = desktop.phone("pair", first, "--name", "Pixel")
    shown = {first}
    shot = desktop.home / "saving.png"
    end = time.monotonic() + 60
    while windows := desktop.windows(PAIRING_TITLE):
        assert time.monotonic() < end, f"the pairing window stayed open; codes shown: {shown}"
        shot.unlink(missing_ok=True)
        try:
            subprocess.run(desktop.ns.wrap(["import", "-window", windows[0], str(shot)]),
                           env=desktop.env, capture_output=True, timeout=10)
        except subprocess.TimeoutExpired:
            # A capture of a window that closes meanwhile can stall: look again.
            continue
        if shot.exists() and (code := desktop.x([*ZBAR, str(shot)]).strip()):
            shown.add(code)
    out, _ = phone.communicate(timeout=60)
    assert phone.returncode == 0 and '"event":"paired"' in out, out
    assert shown == {first}
    wait_for("the phones window", lambda: desktop.windows(PHONES_TITLE))


@pytest.mark.parametrize("asked", [
    {},
    # What a user who wants Qt's messages sets (here a rule that changes
    # nothing Qt says by default).
    {"QT_LOGGING_RULES": "default.warning=true"},
], ids=["as installed", "Qt's messages asked for"])
def test_stderr_carries_vesks_lines_and_qts_only_when_asked(desktop, vesk_binary, asked):
    """A session with no XDG_RUNTIME_DIR and no session bus (so the key goes
    to its file, which says nothing): Qt warns about the runtime folder, and
    that is not a line of Vesk's."""
    env = {k: v for k, v in desktop.env.items() if k != "XDG_RUNTIME_DIR"}
    env.update(asked, DBUS_SESSION_BUS_ADDRESS=f"unix:path={desktop.home}/no-such-bus")
    said = desktop.home / "vesk-stderr.log"
    with open(said, "wb") as err:
        vesk = subprocess.Popen(desktop.ns.wrap([str(vesk_binary), "--telephones"]), env=env,
                                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    desktop.procs.append(vesk)
    wait_for("the phones window", lambda: desktop.windows(PHONES_TITLE),
             seen=lambda: said.read_text(errors="replace"))
    wait_for("the tray icon", desktop.tray_icon)
    vesk.terminate()
    vesk.wait(timeout=15)
    stderr = said.read_text(errors="replace")
    if asked:
        assert "QStandardPaths: XDG_RUNTIME_DIR not set" in stderr, stderr
    else:
        assert stderr == ""


def test_tray_icon_appears_when_the_tray_comes_up_after_vesk(bare_desktop, vesk_binary):
    """Autostart at login may run before the panel: the icon comes once a
    notification area does, not never."""
    bare_desktop.start_vesk(vesk_binary, "--telephones")
    # The window opens once the server listens, after the first tick's attempt.
    wait_for("the phones window", lambda: bare_desktop.windows(PHONES_TITLE))
    assert bare_desktop.tray_icon() is None
    bare_desktop.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request"],
                       stderr=subprocess.DEVNULL)
    wait_for("the tray icon", bare_desktop.tray_icon, seen=bare_desktop.vesk_said)
