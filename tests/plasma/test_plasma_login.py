"""A Plasma 6 login where Vesk's autostart starts 3 s before the session's
own programs: its icon must be registered with the watcher and read by the
panel within 2 s of the panel's host appearing, with no "no notification
area" notification, whichever Qt tray exports it (and on sway with waybar,
started 3 s after Vesk the same way). Each run is a fresh login;
VESK_PLASMA_RUNS sets how many per tray (plasma_login.py counts many more)."""

import os

import pytest

from plasma_login import ICON_LIMIT, THEMES, KWinSession, login_race
from test_wayland_tray import Menu, dbusmenu_text, registered_items
from wayland_harness import Netns, wait_for

RUNS = int(os.environ.get("VESK_PLASMA_RUNS", "3"))


@pytest.mark.timeout(180)
@pytest.mark.parametrize("run", range(RUNS))
@pytest.mark.parametrize("theme", [*sorted(THEMES), "sway"])
def test_icon_follows_the_panel_at_login(vesk_binary, theme, run):
    out = login_race(vesk_binary, theme)
    assert out.panel is not None, f"plasmashell's host never appeared ({out})"
    assert not out.notified, f"Vesk said there was no notification area ({out}) {out.log}"
    assert out.lag is not None and out.lag <= ICON_LIMIT, f"{out} {out.log}"
    assert out.shown, f"the panel never read Vesk's icon ({out})"


# Plasma's platform theme exports the menu itself, escaping '_' on its own.
def test_the_phone_name_shows_as_it_came_in_the_panel(paired_home, vesk_binary):
    ns = Netns()
    session = KWinSession(ns, paired_home, compositor="kwin")
    try:
        session.start_vesk(vesk_binary)
        session.start_plasma()
        session.listener()
        wait_for("Vesk's icon", lambda: registered_items(session), timeout=30,
                 seen=session.vesk_said)
        menu = Menu(session, dbusmenu_text)
        status = "Connecté à Tom & Jerry_s Pixel"
        wait_for("the status line", lambda: (menu.entries() or [(0, "", 0)])[0][1] == status,
                 seen=lambda: str(menu.entries()))
    finally:
        session.close()
        ns.close()
