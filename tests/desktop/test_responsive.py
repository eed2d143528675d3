"""The user-interface thread never waits on the clipboard: with the monitor
running, a window manager's close request closes a window at once, and a
clipboard owner that never answers stalls neither the menu nor the ticks."""

from __future__ import annotations

import subprocess
import time
from pathlib import Path

from desktop_harness import PAIRING_TITLE, PHONES_TITLE, PY, wait_for

XPEER = Path(__file__).with_name("xpeer.py")
ROUNDS = 15


def visible(desktop) -> list[str]:
    return desktop.x(["xdotool", "search", "--onlyvisible", "--class", "vesk"]).split()


def within(seconds: float, probe) -> bool:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if probe():
            return True
        time.sleep(0.05)
    return bool(probe())


def menu_popups(desktop) -> list[str]:
    """vesk's visible windows other than its two and bigger than the icon:
    its menu."""
    found = []
    for window in visible(desktop):
        if desktop.x(["xdotool", "getwindowname", window]).strip() in (PAIRING_TITLE,
                                                                       PHONES_TITLE):
            continue
        geometry = desktop.x(["xdotool", "getwindowgeometry", window])
        size = geometry.split("Geometry: ")[-1].split()[0] if "Geometry: " in geometry else "0x0"
        w, h = (int(v) for v in size.split("x"))
        if w > 60 and h > 60:
            found.append(window)
    return found


def open_phones_from_the_menu(desktop) -> str:
    """The menu must open within 1 s of the click, and the window it asks for
    (opened on the next 200 ms tick) within 1 s of the choice."""
    x, y = desktop.tray_icon()
    desktop.click_tray(x, y)
    assert within(1.0, lambda: menu_popups(desktop)), "the tray menu did not open within 1 s"
    # From the bottom: "Quitter Vesk", the appearance submenu, the phones item.
    desktop.x(["xdotool", "key", "Up", "Up", "Up", "Return"], check=True)
    assert within(1.0, lambda: desktop.windows(PHONES_TITLE)), \
        "the phones window did not open within 1 s: no tick ran"
    return desktop.windows(PHONES_TITLE)[0]


def close_once(desktop, window: str) -> None:
    desktop.x([PY, str(XPEER), "close", window], check=True)
    assert within(1.0, lambda: window not in visible(desktop)), \
        f"window {window} still shown 1 s after a close request"


def start(desktop, vesk_binary):
    vesk = desktop.start_vesk(vesk_binary, "--telephones")
    wait_for("the tray icon", desktop.tray_icon)
    return vesk, wait_for("the phones window", lambda: desktop.windows(PHONES_TITLE))[0]


def test_close_requests_close_at_once_with_the_monitor_running(desktop, vesk_binary):
    vesk, window = start(desktop, vesk_binary)
    for i in range(ROUNDS):
        # Clipboard changes for the monitor to read, large ones too: a read
        # that took long kept the old poll's nested event loop running long.
        desktop.set_clipboard(f"copie {i} " + ("x" * (1 << 20) if i % 2 else ""))
        close_once(desktop, window)
        window = open_phones_from_the_menu(desktop)
    assert vesk.poll() is None


def test_a_silent_clipboard_owner_stalls_nothing(desktop, vesk_binary):
    vesk, window = start(desktop, vesk_binary)
    silent = desktop.spawn([PY, str(XPEER), "silent"], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    assert silent.stdout.readline().strip() == "owned"
    for _ in range(4):
        close_once(desktop, window)
        window = open_phones_from_the_menu(desktop)
        # Taking it again is one more change for the monitor to give up on.
        silent.stdin.write("again\n")
        silent.stdin.flush()
        assert silent.stdout.readline().strip() == "owned"
    assert vesk.poll() is None
