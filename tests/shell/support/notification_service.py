#!/usr/bin/python3
"""A stand-in desktop notification service on the session bus: records every
Notify call (app name, summary, body) as a JSON line in the file given as the
first argument, and never answers a Notify whose summary is "hang" (a service
that has stopped responding). Prints "ready" once it owns its bus name."""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>"""

record = sys.argv[1]
held = []  # invocations left unanswered on purpose


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        app, _, _, summary, body = params.unpack()[:5]
        with open(record, "a") as f:
            f.write(json.dumps({"app": app, "summary": summary, "body": body}) + "\n")
        if summary == "hang":
            held.append(invocation)
            return
        invocation.return_value(GLib.Variant("(u)", (len(held) + 1,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "body-markup"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "pelago tests", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_bus(conn, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)


def on_name(conn, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: sys.exit("could not own the name"))
GLib.MainLoop().run()
