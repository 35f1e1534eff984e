#!/usr/bin/python3
"""Stand-ins for the desktop's D-Bus services, on the session bus of a test.

    desktop_stand_ins.py RECORD_FILE

Owns org.freedesktop.Notifications, org.freedesktop.FileManager1 and
org.freedesktop.login1 and appends one JSON line per call to RECORD_FILE.
The test drives it through org.kesto.TestControl (InvokeAction, Quit).
Exits by itself after five minutes at most.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RECORD = sys.argv[1]


def record(**entry):
    with open(RECORD, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry, ensure_ascii=False) + "\n")


class Notifications(dbus.service.Object):
    IFACE = "org.freedesktop.Notifications"

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        record(call="GetCapabilities")
        return ["actions", "body", "body-markup"]

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        nid = replaces if replaces else self.next_id
        if not replaces:
            self.next_id += 1
        record(call="Notify", id=int(nid), app=str(app), replaces=int(replaces),
               summary=str(summary), body=str(body), actions=[str(a) for a in actions],
               hints={str(k): str(v) for k, v in hints.items()})
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        record(call="CloseNotification", id=int(nid))

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "kesto-tests", "1", "1.2")

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, action):
        pass


class FileManager(dbus.service.Object):
    IFACE = "org.freedesktop.FileManager1"

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/FileManager1")

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup):
        record(call="ShowItems", uris=[str(u) for u in uris])


class Login(dbus.service.Object):
    IFACE = "org.freedesktop.login1.Manager"

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")

    @dbus.service.method(IFACE, in_signature="", out_signature="s")
    def CanSuspend(self):
        record(call="CanSuspend")
        return "yes"

    @dbus.service.method(IFACE, in_signature="b", out_signature="")
    def Suspend(self, interactive):
        record(call="Suspend", interactive=bool(interactive))


class Control(dbus.service.Object):
    IFACE = "org.kesto.TestControl"

    def __init__(self, bus, notifications, loop):
        super().__init__(bus, "/")
        self.notifications = notifications
        self.loop = loop

    @dbus.service.method(IFACE, in_signature="us", out_signature="")
    def InvokeAction(self, nid, action):
        self.notifications.ActionInvoked(dbus.UInt32(nid), action)

    @dbus.service.method(IFACE, in_signature="", out_signature="")
    def Quit(self):
        self.loop.quit()


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    notifications = Notifications(bus)
    FileManager(bus)
    Login(bus)
    Control(bus, notifications, loop)

    def badge(app_uri, properties):
        record(call="LauncherEntry.Update", app=str(app_uri),
               count=int(properties.get("count", 0)),
               countVisible=bool(properties.get("count-visible", False)))

    bus.add_signal_receiver(badge, signal_name="Update",
                            dbus_interface="com.canonical.Unity.LauncherEntry")
    # Names last: a test that sees them owned finds every object in place.
    names = [dbus.service.BusName(n, bus) for n in (
        "org.freedesktop.Notifications", "org.freedesktop.FileManager1",
        "org.freedesktop.login1", "org.kesto.TestControl")]
    GLib.timeout_add_seconds(300, loop.quit)
    loop.run()
    del names


if __name__ == "__main__":
    main()
