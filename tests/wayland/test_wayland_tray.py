"""The tray in waybar, read and clicked over D-Bus as a panel does: Vesk is
started before the panel, as autostart at login often does."""

from __future__ import annotations

import json
import re
import subprocess
from pathlib import Path

import pytest

from wayland_harness import PY, Lines, Session, wait_for

HERE = Path(__file__).resolve().parent

WATCHER = "org.kde.StatusNotifierWatcher"
WAYBAR_CONFIG = {"layer": "top", "position": "top", "height": 30,
                 "modules-right": ["tray"], "tray": {"icon-size": 20, "spacing": 8}}


def busctl(session: Session, *args: str, check: bool = True) -> dict | None:
    r = session.run(["busctl", "--user", "--json=short", "--", *args], check=check)
    out = r.stdout.decode().strip()
    return json.loads(out) if r.returncode == 0 and out else None


def registered_items(session: Session) -> list[str]:
    got = busctl(session, "get-property", WATCHER, "/StatusNotifierWatcher", WATCHER,
                 "RegisteredStatusNotifierItems", check=False)
    return got["data"] if got else []


def start_waybar(session: Session, theme: str = "Adwaita") -> subprocess.Popen:
    config = session.home / "waybar.json"
    config.write_text(json.dumps(WAYBAR_CONFIG))
    return session.spawn(["waybar", "-c", str(config)], extra={"GTK_THEME": theme},
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def dbusmenu_text(label: str) -> str:
    """A dbusmenu label as a panel that follows the dbusmenu rules shows it
    (Plasma's): "__" is one '_', a lone '_' marks the next character as a
    mnemonic and is not shown."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            i += 1  # a mark, or the first of "__"
        if i < len(label):
            out.append(label[i])
        i += 1
    return "".join(out)


def gtk_text(label: str) -> str:
    """As waybar shows it (libdbusmenu-gtk, GTK 3, mnemonics hidden): a label
    with a mnemonic loses its marks twice, one without has "__" read as '_'."""
    mnemonic = re.search(r"(?<!_)(?:__)*_[^_]", label) is not None
    return dbusmenu_text(dbusmenu_text(label)) if mnemonic else label.replace("__", "_")


def gnome_text(label: str) -> str:
    """As GNOME Shell's AppIndicator extension shows it: the '_' of the first
    "_x" goes, the rest stays as it is."""
    return re.sub(r"_([^_])", r"\1", label, count=1)


PANELS = {"waybar": gtk_text, "plasma": dbusmenu_text, "gnome": gnome_text}


class Menu:
    """Vesk's menu as the panel reads it."""

    def __init__(self, session: Session, shows=gtk_text) -> None:
        """`shows`: how the panel turns a label into text."""
        self.session = session
        self.shows = shows
        [item] = registered_items(session)
        # Hosts get "bus name/object path", or a bus name alone.
        self.service, _, path = item.partition("/")
        self.item_path = "/" + path if path else "/StatusNotifierItem"
        menu = busctl(session, "get-property", self.service, self.item_path,
                      "org.kde.StatusNotifierItem", "Menu")
        self.path = menu["data"]

    def entries(self) -> list[tuple[int, str, bool]]:
        """(id, label as shown, enabled) of every labelled entry, depth first."""
        got = busctl(self.session, "call", self.service, self.path, "com.canonical.dbusmenu",
                     "GetLayout", "iias", "0", "-1", "0")
        found = []

        def walk(node) -> None:
            ident, props, children = node
            if "label" in props:
                enabled = props.get("enabled", {"data": True})["data"]
                found.append((ident, self.shows(props["label"]["data"]), enabled))
            for child in children:
                walk(child["data"])

        walk(got["data"][1])
        return found

    def click(self, label: str) -> None:
        [ident] = [i for i, text, _ in self.entries() if text == label]
        busctl(self.session, "call", self.service, self.path, "com.canonical.dbusmenu",
               "Event", "isvu", str(ident), "clicked", "s", "", "0")

    def left_click(self) -> None:
        busctl(self.session, "call", self.service, self.item_path,
               "org.kde.StatusNotifierItem", "Activate", "ii", "10", "10")


def window_titles(session: Session) -> list[str]:
    return [v.get("name") or "" for v in session.views()]


def test_tray_started_before_the_panel(sway, vesk_binary):
    sway.start_vesk(vesk_binary)
    phone, lines = sway.listener()
    assert not registered_items(sway)  # no panel yet, so no watcher

    start_waybar(sway)
    wait_for("Vesk's icon in waybar", lambda: registered_items(sway), timeout=10,
             seen=sway.vesk_said)
    menu = Menu(sway)
    status = "Connecté à Tom & Jerry_s Pixel"
    wait_for("the status line", lambda: (menu.entries() or [(0, "", 0)])[0][1] == status,
             seen=lambda: str(menu.entries()))
    labels = [text for _, text, _ in menu.entries()]
    assert labels == [status, "Associer un téléphone…", "Téléphones associés…", "Apparence",
                      "Système", "Clair", "Sombre", "Quitter Vesk"], labels
    assert menu.entries()[0][2] is False  # the status line is not an action

    menu.click("Associer un téléphone…")
    wait_for("the pairing window", lambda: "Vesk — Associer un téléphone" in window_titles(sway))
    # The left click opens the phones window.
    menu.left_click()
    wait_for("the phones window", lambda: "Vesk — Téléphones associés" in window_titles(sway))


# What Qt's exporter puts on the bus for each kind of desktop's panel, read as
# that panel reads it (Plasma's own theme exports differently: tests/plasma).
@pytest.mark.parametrize("desktop,panel", [("sway", "waybar"), ("GNOME", "gnome"),
                                           ("KDE", "plasma")])
def test_the_phone_name_shows_as_it_came(sway, vesk_binary, desktop, panel):
    # Qt's exporter even where Plasma's theme is installed (Qt tries theme
    # plugins first, and this one exports through Qt).
    sway.start_vesk(vesk_binary, extra={"XDG_CURRENT_DESKTOP": desktop,
                                        "QT_QPA_PLATFORMTHEME": "xdgdesktopportal"})
    phone, lines = sway.listener()
    start_waybar(sway)
    wait_for("Vesk's icon", lambda: registered_items(sway), timeout=10, seen=sway.vesk_said)
    menu = Menu(sway, PANELS[panel])
    status = "Connecté à Tom & Jerry_s Pixel"
    wait_for("the status line", lambda: (menu.entries() or [(0, "", 0)])[0][1] == status,
             seen=lambda: str(menu.entries()))


def quiet_watcher(session: Session, *args: str) -> Lines:
    """tests/wayland/status_watcher.py on the session bus; its lines."""
    watcher = session.spawn([PY, str(HERE / "status_watcher.py"), *args],
                            stdout=subprocess.PIPE, text=True)
    lines = Lines(watcher.stdout)
    assert lines.next("the watcher", timeout=30) == "ready\n"
    return lines


def next_item(lines: Lines) -> str:
    """The next item the watcher registered, past its questions."""
    while True:
        line = lines.next("Vesk's item", timeout=10)
        if not line.startswith("asked "):
            return line


def test_a_host_that_only_takes_its_name_is_seen(sway, vesk_binary):
    """The watcher says no host until one registers, and says nothing when
    one does: the host's name is all there is to go by."""
    items = quiet_watcher(sway, "watch")
    sway.start_vesk(vesk_binary)
    # Vesk has found no host, and has no icon.
    assert items.next("Vesk's question", timeout=30) == "asked False\n"
    host = sway.spawn([PY, str(HERE / "status_watcher.py"), "host"], stdout=subprocess.PIPE,
                      text=True)
    assert Lines(host.stdout).next("the host", timeout=30) == "ready\n"
    assert next_item(items).startswith("item "), sway.vesk_said()


def test_a_watcher_busy_when_it_comes_is_waited_for(sway, vesk_binary):
    """A watcher that takes its name 1.5 s before it answers anything, then
    says a host is there, and nothing more: kded6 at a Plasma login."""
    sway.start_vesk(vesk_binary)
    sway.wait_listening()
    items = quiet_watcher(sway, "watch", "--busy", "1.5", "--kded")
    assert next_item(items).startswith("item "), sway.vesk_said()
