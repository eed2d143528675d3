"""A StatusNotifier watcher that keeps quiet, as some do: it never emits
StatusNotifierHostRegistered nor PropertiesChanged, and says a host is
registered only once one has called RegisterStatusNotifierHost.

    status_watcher.py watch [--busy SECONDS]
        Owns org.kde.StatusNotifierWatcher; with --busy, its first answer
        comes that long late (a watcher still starting). Prints "ready" once
        it owns the name, then "item NAME" for each item registered.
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


def watch(busy: float) -> None:
    items: list[str] = []
    hosts: list[str] = []
    late = [busy]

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
        if late[0]:
            time.sleep(late[0])  # busy: nothing is answered meanwhile
            late[0] = 0
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", bool(hosts))
        return GLib.Variant("i", 0)

    def acquired(conn, name):
        say("ready")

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
        watch(float(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--busy" else 0.0)
    else:
        host()
