"""Screenshots of Vesk's tray menu in waybar, light and dark, for the README:

    sudo /usr/bin/python3 tests/wayland/tray_screenshots.py docs/screenshots

A headless sway session as in the Wayland suite, a paired phone named
"Tom & Jerry_s Pixel" connected, waybar with GTK's Adwaita theme in its light
or dark form, and a right click on the icon through a virtual pointer.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parents[0] / "support")]

from test_wayland_tray import registered_items, start_waybar  # noqa: E402
from vesk_host import build_path  # noqa: E402
from wayland_harness import Netns, Session, paired_home_for, wait_for  # noqa: E402

WIDTH, HEIGHT = 1280, 720
# The icon of the only tray item, at the right end of the 30-pixel bar.
ICON = (WIDTH - 15, 15)
# The bar's right end and the menu below it.
CROP = "420x220+860+0"


def shoot(home: Path, theme: str, out: Path) -> None:
    ns = Netns()
    session = Session(ns, home)
    try:
        session.start_vesk(build_path() / "vesk-desktop" / "vesk")
        session.listener()
        start_waybar(session, theme)
        wait_for("Vesk's icon in waybar", lambda: registered_items(session), timeout=10)
        pointer = session.spawn(
            ["/usr/bin/python3", str(HERE / "virtual_pointer.py"), str(ICON[0]), str(ICON[1]),
             "273", str(WIDTH), str(HEIGHT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert pointer.stdout.readline().strip() == b"clicked"
        shot = session.home / "menu.png"

        def menu_shown() -> bool:
            # The menu is open once the area below the bar is no longer one colour.
            session.screenshot(shot)
            r = subprocess.run(["convert", str(shot), "-crop", "300x150+970+35", "-format",
                                "%k", "info:"], capture_output=True, text=True, timeout=30)
            return r.stdout.strip() not in ("", "1")

        wait_for("the menu", menu_shown, timeout=10)
        subprocess.run(["convert", str(shot), "-crop", CROP, "+repage", str(out)], check=True)
    finally:
        session.close()
        ns.close()


def main() -> None:
    folder = Path(sys.argv[1])
    home = paired_home_for(build_path() / "vesk-desktop" / "vesk")
    try:
        for theme, name in (("Adwaita", "light"), ("Adwaita:dark", "dark")):
            out = folder / f"tray-waybar-{name}.png"
            shoot(home, theme, out)
            print(out)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
