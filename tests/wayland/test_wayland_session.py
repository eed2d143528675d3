"""Vesk where the session lacks what it would like to find: no key ring (or
one that comes late), no notification area. The key must stay the same, the
phone must be served once the key can be read, and the user must be told
that Vesk runs and be able to reach its windows."""

from __future__ import annotations

import json
import os
import shutil
import stat
import subprocess
import time
from pathlib import Path

import pytest

from wayland_harness import BARE_BUS, PY, Lines, Session, make_home, wait_for

HERE = Path(__file__).resolve().parent
INSTANCE = "app.vesk.desktop"
PHONES_TITLE = "Vesk — Téléphones associés"
PAIRING_TITLE = "Vesk — Associer un téléphone"
STDERR_FALLBACK = "clé éphémère pour cette session"
NOTIFY_SUMMARY = "Vesk est lancé"


def bus_owner(session: Session, name: str) -> str | None:
    r = session.run(["busctl", "--user", "--json=short", "call", "org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", "s", name],
                    check=False)
    return json.loads(r.stdout)["data"][0] if r.returncode == 0 else None


def window_titles(session: Session) -> list[str]:
    return [v.get("name") or "" for v in session.views()]


def serve_notifications(session: Session) -> Path:
    """The test's own notification server on the session bus; answers the
    file where it records what it is asked to show."""
    record = session.home / "notifications.jsonl"
    record.touch()
    os.chown(record, *owner_of(session.home))
    server = session.spawn([PY, str(HERE / "notification_server.py"), str(record)],
                           stdout=subprocess.PIPE, text=True)
    assert Lines(server.stdout).next("the notification server") == "ready\n"
    return record


def owner_of(path: Path) -> tuple[int, int]:
    st = path.stat()
    return st.st_uid, st.st_gid


def notifications(record: Path) -> list[dict]:
    return [json.loads(line) for line in record.read_text().splitlines() if line.strip()]


def phone_served(session: Session, text: str) -> None:
    """The paired phone connects and a copy reaches it: the desktop answered
    with the key the phone paired with (the phone refuses any other)."""
    phone, lines = session.listener()
    session.wl_copy(text)
    event = json.loads(lines.next("a clip on the phone", timeout=30))
    assert (event["event"], event["text"]) == ("clip", text), event
    phone.kill()
    phone.wait()


def stop(vesk: subprocess.Popen) -> None:
    os.killpg(vesk.pid, 15)
    vesk.wait(timeout=15)


@pytest.fixture
def bare_sway(netns):
    """sway on a session bus with no key ring and no notification server,
    in a home where nothing was paired yet; no panel."""
    home = make_home()
    s = Session(netns, home, bus_config=BARE_BUS)
    yield s
    s.close()
    shutil.rmtree(home, ignore_errors=True)


def test_no_key_ring_and_no_notification_area(bare_sway, vesk_binary):
    s = bare_sway
    record = serve_notifications(s)
    vesk = s.start_vesk(vesk_binary, "--appairage", keyring=False)
    # Pairs once the wait for a key ring has given up and the key file is made.
    link = s.pairing_link()
    p = s.phone("pair", link, "--name", "Pixel de test")
    out, _ = p.communicate(timeout=60)
    assert p.returncode == 0 and '"paired"' in out, (out, s.vesk_said())

    key = s.home / "data" / "vesk" / "x25519.key"
    st = key.lstat()
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600 and st.st_size == 32
    first_key = key.read_bytes()

    # No panel: told once, in French, on the session's notification server.
    said = wait_for("the notification", lambda: notifications(record), timeout=30,
                    seen=s.vesk_said)
    vesk_name = bus_owner(s, INSTANCE)
    assert vesk_name, s.vesk_said()
    [note] = said
    assert (note["sender"], note["app_name"], note["summary"]) == (vesk_name, "Vesk",
                                                                    NOTIFY_SUMMARY), note
    assert "vesk --appairage" in note["body"] and "menu des applications" in note["body"], note

    # While it waits for a notification area, it asks the bus nothing.
    monitor_log = s.home / "monitor.log"
    with open(monitor_log, "wb") as log:
        monitor = s.spawn(["dbus-monitor", "--session",
                           f"type='method_call',sender='{vesk_name}'"], stdout=log,
                          stderr=subprocess.STDOUT)
    # It says its own name first (NameAcquired/NameLost) once it listens.
    wait_for("the monitor", lambda: monitor_log.stat().st_size > 0)
    time.sleep(10)  # the window of observation: what Vesk asks in 10 s
    os.killpg(monitor.pid, 15)
    monitor.wait(timeout=10)
    calls = [line for line in monitor_log.read_text(errors="replace").splitlines()
             if line.startswith("method call") and f"sender={vesk_name}" in line]
    assert calls == [], calls
    assert len(notifications(record)) == 1

    # A second start opens the running Vesk's phones window and exits 0. The
    # one pairing opened is closed first, as a user would.
    wait_for("the phones window after pairing", lambda: PHONES_TITLE in window_titles(s))
    s.run(["swaymsg", f'[title="^{PHONES_TITLE}$"] kill'])
    wait_for("no window", lambda: not window_titles(s))
    second = s.spawn([str(vesk_binary)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out, _ = second.communicate(timeout=60)
    assert second.returncode == 0, out
    wait_for("the phones window", lambda: PHONES_TITLE in window_titles(s), seen=s.vesk_said)
    assert vesk.poll() is None
    shot = os.environ.get("VESK_SCREENSHOTS")
    if shot:
        s.screenshot(Path(shot) / "second-start-phones-window.png")
    assert bus_owner(s, INSTANCE) == vesk_name
    # And with a flag, what the flag asks.
    third = s.spawn([str(vesk_binary), "--appairage"], stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT)
    out, _ = third.communicate(timeout=60)
    assert third.returncode == 0, out
    wait_for("the pairing window", lambda: PAIRING_TITLE in window_titles(s), seen=s.vesk_said)
    assert bus_owner(s, INSTANCE) == vesk_name

    # Restarted twice: the same key, read at once from the file, and the
    # paired phone is served without pairing again.
    stop(vesk)
    for restart in range(2):
        vesk = s.start_vesk(vesk_binary, keyring=False)
        phone_served(s, f"servi avec la même clé ({restart + 1})")
        assert key.read_bytes() == first_key
        stop(vesk)
    assert STDERR_FALLBACK not in s.vesk_said(), s.vesk_said()


def test_a_key_ring_that_comes_after_vesk_gives_the_stored_key(netns, paired_home, vesk_binary):
    """The key ring (holding the key it was paired with) starts after Vesk,
    as when both are autostarted at login."""
    s = Session(netns, paired_home, bus_config=BARE_BUS)
    try:
        vesk = s.start_vesk(vesk_binary, keyring=False)
        # Vesk is up and waiting: it owns its name, and nothing listens.
        wait_for("Vesk on the bus", lambda: bus_owner(s, INSTANCE), seen=s.vesk_said)
        listening = subprocess.run(s.ns.wrap(["ss", "-Hltn", "sport = :47823"]),
                                   capture_output=True, text=True, timeout=30).stdout
        assert listening.strip() == "", "the server started before the key was read"
        s.run(["sh", "-c", "printf pw | gnome-keyring-daemon --unlock --components=secrets"])
        phone_served(s, "servi dès que le trousseau est là")
        assert not (paired_home / "data" / "vesk" / "x25519.key").exists()
        assert STDERR_FALLBACK not in s.vesk_said(), s.vesk_said()
        stop(vesk)
    finally:
        s.close()


def test_a_key_ring_that_asks_first(netns, vesk_binary):
    """gnome-keyring with no login keyring asks for the password of a new
    one when Vesk stores its first key: the icon and its status come first,
    and the server starts with the key once the user has answered."""
    from test_wayland_tray import Menu, registered_items, start_waybar

    home = make_home()
    s = Session(netns, home, bus_config=BARE_BUS)
    try:
        s.run(["gnome-keyring-daemon", "--components=secrets", "--daemonize"])
        # The prompter draws through Xwayland, where the test can type.
        s.spawn(["/usr/libexec/gcr-prompter"], extra={"GDK_BACKEND": "x11"},
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the prompter", lambda: bus_owner(s, "org.gnome.keyring.SystemPrompter"))
        start_waybar(s)
        vesk = s.start_vesk(vesk_binary, keyring=False)
        wait_for("Vesk's icon in waybar", lambda: registered_items(s), timeout=30,
                 seen=s.vesk_said)
        wait_for("the key ring's prompt",
                 lambda: any(v.get("shell") == "xwayland" for v in s.views()), timeout=30)
        menu = Menu(s)
        assert menu.entries()[0][1] == "En attente du trousseau", menu.entries()
        listening = subprocess.run(s.ns.wrap(["ss", "-Hltn", "sport = :47823"]),
                                   capture_output=True, text=True, timeout=30).stdout
        assert listening.strip() == "", "the server started before the key was read"

        # Typed as a person would, once the prompt has the focus.
        wait_for("the prompt to have the focus",
                 lambda: (s.focused() or {}).get("shell") == "xwayland")
        s.run(["xdotool", "type", "--delay", "50", "motdepasse"])
        s.run(["xdotool", "key", "Tab"])
        s.run(["xdotool", "type", "--delay", "50", "motdepasse"])
        s.run(["xdotool", "key", "Return"])
        s.wait_listening()
        wait_for("the status line", lambda: menu.entries()[0][1] == "En attente du téléphone",
                 seen=lambda: str(menu.entries()))
        assert not (home / "data" / "vesk" / "x25519.key").exists(), s.vesk_said()
        stored = s.run(["secret-tool", "lookup", "service", "app.vesk.desktop",
                        "account", "x25519"], check=False)
        assert len(stored.stdout) == 32, (stored, s.vesk_said())
        assert STDERR_FALLBACK not in s.vesk_said(), s.vesk_said()
        stop(vesk)
    finally:
        s.close()
        shutil.rmtree(home, ignore_errors=True)
