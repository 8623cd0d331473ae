#!/usr/bin/python3
"""Stands for the desktop's notification service on the test's session bus: owns
org.freedesktop.Notifications and appends each notification as "app<TAB>summary<TAB>body" to
FILE. Creates FILE.ready once the name is owned."""
import sys

from gi.repository import Gio, GLib

INTERFACE = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify">
  <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
</method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation">
  <arg type="s" direction="out"/><arg type="s" direction="out"/>
  <arg type="s" direction="out"/><arg type="s" direction="out"/>
</method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>"""

out = sys.argv[1]
sent = 0


def on_call(_conn, _sender, _path, _iface, method, params, invocation):
    global sent
    if method == "Notify":
        app, _replaces, _icon, summary, body = params.unpack()[:5]
        sent += 1
        with open(out, "a", encoding="utf-8") as f:
            f.write(f"{app}\t{summary}\t{body}\n")
        invocation.return_value(GLib.Variant("(u)", (sent,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("recorder", "velmorand", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_bus(conn, _name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    conn.register_object("/org/freedesktop/Notifications", info, on_call, None, None)


def on_name(_conn, _name):
    open(out + ".ready", "w").close()


def on_lost(_conn, _name):
    sys.exit("org.freedesktop.Notifications is owned by someone else")


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications",
                 Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
