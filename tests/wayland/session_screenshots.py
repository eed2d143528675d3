"""Screenshots of what Vesk shows on a desktop with no notification area,
for docs/linux-desktops.md:

    sudo /usr/bin/python3 tests/wayland/session_screenshots.py docs/screenshots

A headless sway session as in the Wayland suite, with no panel and with mako
as the desktop's notification daemon: the notification Vesk sends when no
notification area comes, then the phones window that a second `vesk` opens.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parents[0] / "support")]

from vesk_host import build_path  # noqa: E402
from wayland_harness import BARE_BUS, Netns, Session, paired_home_for, wait_for  # noqa: E402

PHONES_TITLE = "Vesk — Téléphones associés"


def main() -> None:
    folder = Path(sys.argv[1])
    vesk = build_path() / "vesk-desktop" / "vesk"
    home = paired_home_for(vesk)
    ns = Netns()
    session = Session(ns, home, bus_config=BARE_BUS)
    try:
        config = home / "mako.cfg"
        config.write_text("font=Inter 11\nwidth=420\nheight=200\ndefault-timeout=0\n")
        session.spawn(["mako", "-c", str(config)], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
        session.start_vesk(vesk)
        session.listener()

        def shown() -> bool:
            r = session.run(["makoctl", "list"], check=False)
            return b"Vesk" in r.stdout

        wait_for("the notification", shown, timeout=30, seen=session.vesk_said)
        shot = home / "screen.png"
        # mako draws once it has the notification; a screenshot taken as it
        # appears may miss it, so until the corner is no longer one colour.
        def drawn() -> bool:
            session.screenshot(shot)
            r = subprocess.run(["convert", str(shot), "-crop", "440x220+840+0", "-format", "%k",
                                "info:"], capture_output=True, text=True, timeout=30)
            return r.stdout.strip() not in ("", "1")

        wait_for("mako's drawing", drawn, timeout=10)
        out = folder / "notification-no-tray.png"
        subprocess.run(["convert", str(shot), "-crop", "440x220+840+0", "+repage", str(out)],
                       check=True)
        print(out)

        second = session.spawn([str(vesk)])
        assert second.wait(timeout=60) == 0
        wait_for("the phones window",
                 lambda: any(v.get("name") == PHONES_TITLE for v in session.views()))
        session.run(["makoctl", "dismiss", "--all"], check=False)
        out = folder / "second-start-phones-window.png"

        def window_drawn() -> bool:
            session.screenshot(shot)
            r = subprocess.run(["convert", str(shot), "-format", "%k", "info:"],
                               capture_output=True, text=True, timeout=30)
            return int(r.stdout.strip() or "0") > 50

        wait_for("the window's drawing", window_drawn, timeout=10)
        subprocess.run(["convert", str(shot), str(out)], check=True)
        print(out)
    finally:
        session.close()
        ns.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
