"""A StatusNotifier watcher that keeps quiet, as some do: it never emits
StatusNotifierHostRegistered nor PropertiesChanged, and says a host is
registered only once one has called RegisterStatusNotifierHost.

    status_watcher.py watch [--busy SECONDS] [--kded]
        Owns org.kde.StatusNotifierWatcher; with --busy, answers nothing for
        that long once it has the name (a watcher still starting); with
        --kded, says a host is registered from the start, as kded6 does. Prints "ready" once
        it owns the name, then "asked ANSWER" for each question whether a host is
        registered, "item NAME" for each item registered.
    status_watcher.py host
        Owns a host's name (org.kde.StatusNotifierHost-PID), registers it
        with the watcher, prints "ready" and stays.
"""

import os
import sys
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NODE = Gio.DBusNodeInfo.new_for_xml(f"""<node><interface name="{WATCHER}">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>""")


def say(line: str) -> None:
    print(line, flush=True)


def watch(busy: float, kded: bool) -> None:
    items: list[str] = []
    hosts: list[str] = ["(kded)"] if kded else []

    def call(conn, sender, path, iface, method, params, invocation):
        name = params.unpack()[0]
        if method == "RegisterStatusNotifierItem":
            # Qt registers a bus name, or an object path on the sender.
            item = name if not name.startswith("/") else sender + name
            items.append(item)
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER,
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
            say(f"item {item}")
        else:
            hosts.append(name)  # and nothing said about it
        invocation.return_value(None)

    def get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            say(f"asked {bool(hosts)}")
            return GLib.Variant("b", bool(hosts))
        return GLib.Variant("i", 0)

    def acquired(conn, name):
        say("ready")
        # Busy once it has its name, as kded6 loading its modules: nothing
        # is answered meanwhile.
        time.sleep(busy)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    bus.register_object("/StatusNotifierWatcher", NODE.interfaces[0], call, get, None)
    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE, acquired, None)
    GLib.MainLoop().run()


def host() -> None:
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    name = f"org.kde.StatusNotifierHost-{os.getpid()}"
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "RequestName", GLib.Variant("(su)", (name, 4)), None,
                  Gio.DBusCallFlags.NONE, -1, None)
    bus.call_sync(WATCHER, "/StatusNotifierWatcher", WATCHER, "RegisterStatusNotifierHost",
                  GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, -1, None)
    say("ready")
    GLib.MainLoop().run()


if __name__ == "__main__":
    if sys.argv[1] == "watch":
        args = sys.argv[2:]
        watch(float(args[args.index("--busy") + 1]) if "--busy" in args else 0.0, "--kded" in args)
    else:
        host()
