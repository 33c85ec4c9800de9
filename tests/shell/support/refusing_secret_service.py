#!/usr/bin/python3
"""A Secret Service that answers look-ups but stores nothing: it has no
collection, so storing asks to create the default one, and that prompt is
dismissed, as when the user cancels the "create a keyring" dialog.

Only what libsecret's password look-up and store need is here. Run on a
private session bus (see session_bus.cpp); ends on SIGTERM."""

import signal
import sys

from gi.repository import Gio, GLib

BUS_NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
NOT_SUPPORTED = "org.freedesktop.DBus.Error.NotSupported"
NO_OBJECT = "org.freedesktop.Secret.Error.NoSuchObject"

INTROSPECTION = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/>
      <arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/>
      <arg name="result" type="o" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="alias" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="Lock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="locked" type="ao" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/>
      <arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/>
    </method>
    <method name="SetAlias">
      <arg name="name" type="s" direction="in"/>
      <arg name="collection" type="o" direction="in"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
    <signal name="CollectionCreated"><arg name="collection" type="o"/></signal>
    <signal name="CollectionDeleted"><arg name="collection" type="o"/></signal>
    <signal name="CollectionChanged"><arg name="collection" type="o"/></signal>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt">
      <arg name="window_id" type="s" direction="in"/>
    </method>
    <method name="Dismiss"/>
    <signal name="Completed">
      <arg name="dismissed" type="b"/>
      <arg name="result" type="v"/>
    </signal>
  </interface>
</node>
""")

counter = 0
registrations = {}


def log(*words):
    # Quiet unless asked: the bus helper sends stderr nowhere anyway.
    if "--verbose" in sys.argv:
        print(*words, file=sys.stderr, flush=True)


def register(connection, path, interface, handler):
    registrations[path] = connection.register_object(
        path, INTROSPECTION.lookup_interface(interface), handler, get_property, None)


def unregister(connection, path):
    reg = registrations.pop(path, None)
    if reg is not None:
        connection.unregister_object(reg)


def get_property(connection, sender, path, interface, name):
    return GLib.Variant("ao", [])


def new_path(kind):
    global counter
    counter += 1
    return "%s/%s/s%d" % (SERVICE_PATH, kind, counter)


def new_prompt(connection):
    path = new_path("prompt")

    def on_call(connection, sender, path, interface, method, params, invocation):
        log("prompt", path, method)
        invocation.return_value(None)
        if method == "Prompt" or method == "Dismiss":
            # The answer goes out before the signal; nothing was made.
            def complete():
                connection.emit_signal(None, path, interface, "Completed",
                                       GLib.Variant("(bv)", (True, GLib.Variant("o", "/"))))
                unregister(connection, path)
                return False
            GLib.idle_add(complete)

    register(connection, path, "org.freedesktop.Secret.Prompt", on_call)
    return path


def on_service_call(connection, sender, path, interface, method, params, invocation):
    log("service", method, params)
    if method == "OpenSession":
        algorithm = params.unpack()[0]
        if algorithm != "plain":
            invocation.return_dbus_error(NOT_SUPPORTED, "only plain sessions here")
            return
        session = new_path("session")

        def on_session(connection, sender, path, interface, method, params, invocation):
            invocation.return_value(None)
            unregister(connection, path)

        register(connection, session, "org.freedesktop.Secret.Session", on_session)
        invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), session)))
    elif method == "SearchItems":
        invocation.return_value(GLib.Variant("(aoao)", ([], [])))
    elif method == "ReadAlias":
        invocation.return_value(GLib.Variant("(o)", ("/",)))
    elif method == "CreateCollection":
        invocation.return_value(GLib.Variant("(oo)", ("/", new_prompt(connection))))
    elif method in ("Unlock", "Lock"):
        # Nothing here to unlock or lock: every object asked about is done.
        invocation.return_value(GLib.Variant("(aoo)", (params.unpack()[0], "/")))
    elif method == "GetSecrets":
        invocation.return_value(GLib.Variant("(a{o(oayays)})", ({},)))
    else:
        invocation.return_dbus_error(NO_OBJECT, "no collection here")


def main():
    loop = GLib.MainLoop()
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    register(connection, SERVICE_PATH, "org.freedesktop.Secret.Service", on_service_call)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    # The name is taken last, so whoever sees it owned finds the objects there.
    Gio.bus_own_name_on_connection(connection, BUS_NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   None, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
