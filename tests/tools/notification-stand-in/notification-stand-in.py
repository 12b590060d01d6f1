#!/usr/bin/python3
# Stands in for the desktop's notification daemon: owns org.freedesktop.Notifications on the
# session bus of $DBUS_SESSION_BUS_ADDRESS and appends each Notify call to RECORD as one JSON line
# (app, icon, summary, body, actions, urgency). Writes READY once it owns the name. With "click",
# it answers each notification that offers an action as a user's click on the first one would
# (the signal ActionInvoked), right after the reply that gives the notification's id; with
# "click-first", right before that reply, as a daemon's signal can overtake a reply the caller
# has not yet taken in.
#   notification-stand-in.py RECORD READY [click|click-first]
import json
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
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
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

record, ready = sys.argv[1], sys.argv[2]
click = sys.argv[3] if len(sys.argv) > 3 else ""
if click not in ("", "click", "click-first"):
    sys.exit("unknown mode: " + click)
last_id = 0


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global last_id
    if method == "Notify":
        app, _, icon, summary, body, actions, hints, _ = parameters.unpack()
        last_id += 1
        with open(record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"app": app, "icon": icon, "summary": summary, "body": body,
                                  "actions": actions, "urgency": hints.get("urgency")},
                                 ensure_ascii=False) + "\n")
        chosen = GLib.Variant("(us)", (last_id, actions[0])) if click and actions else None
        if chosen is not None and click == "click-first":
            connection.emit_signal(None, path, interface, "ActionInvoked", chosen)
        invocation.return_value(GLib.Variant("(u)", (last_id,)))
        if chosen is not None and click == "click":
            connection.emit_signal(None, path, interface, "ActionInvoked", chosen)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "tolvane", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)


def on_name(connection, name):
    with open(ready, "w", encoding="utf-8") as out:
        out.write("ready\n")


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *_: sys.exit(1))
GLib.MainLoop().run()
