#!/usr/bin/python3
"""A Secret Service whose default collection is locked and whose unlock
prompt nobody ever answers, on the session bus of a test.

    prompting_secrets.py RECORD_FILE MODE_FILE

Storing an item finds the collection locked and asks to unlock it, which
takes a prompt; the prompt is shown (Prompt returns) but
never completes, and asking to dismiss it gets no reply either, as with a
desktop whose prompter is gone. While MODE_FILE says "hang", no call is
answered at all (read at every call, so that one process serves a whole
test run: a client keeps its first connection to the service).
Appends one JSON line per call to RECORD_FILE, and a line {"call": "ready"}
once the name is owned. Exits by itself after five minutes at most.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RECORD = sys.argv[1]
MODE = sys.argv[2]


def hanging():
    try:
        with open(MODE, encoding="utf-8") as mode:
            return mode.read().strip() == "hang"
    except OSError:
        return False
BASE = "/org/freedesktop/secrets"
COLLECTION = BASE + "/collection/login"
PROMPT = BASE + "/prompt/p1"


def record(**entry):
    with open(RECORD, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")


def answer(reply, *values):
    if not hanging():
        reply(*values)


class Service(dbus.service.Object):
    IFACE = "org.freedesktop.Secret.Service"

    @dbus.service.method(IFACE, in_signature="sv", out_signature="vo",
                         async_callbacks=("reply", "error"))
    def OpenSession(self, algorithm, _input, reply, error):
        record(call="OpenSession", algorithm=str(algorithm))
        if hanging():
            return
        if algorithm != "plain":
            error(dbus.exceptions.DBusException(
                "only plain", name="org.freedesktop.DBus.Error.NotSupported"))
            return
        reply(dbus.String("", variant_level=1), dbus.ObjectPath(BASE + "/session/s1"))

    @dbus.service.method(IFACE, in_signature="s", out_signature="o",
                         async_callbacks=("reply", "error"))
    def ReadAlias(self, name, reply, error):
        record(call="ReadAlias", name=str(name))
        answer(reply, dbus.ObjectPath(COLLECTION))

    @dbus.service.method(IFACE, in_signature="a{ss}", out_signature="aoao",
                         async_callbacks=("reply", "error"))
    def SearchItems(self, attributes, reply, error):
        record(call="SearchItems")
        answer(reply, dbus.Array([], signature="o"), dbus.Array([], signature="o"))

    @dbus.service.method(IFACE, in_signature="ao", out_signature="aoo",
                         async_callbacks=("reply", "error"))
    def Unlock(self, objects, reply, error):
        record(call="Unlock")
        answer(reply, dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT))


class Collection(dbus.service.Object):
    IFACE = "org.freedesktop.Secret.Collection"

    @dbus.service.method(IFACE, in_signature="a{sv}(oayays)b", out_signature="oo",
                         async_callbacks=("reply", "error"))
    def CreateItem(self, properties, secret, replace, reply, error):
        record(call="CreateItem")
        if not hanging():
            # Locked: the client asks to unlock it, which takes a prompt.
            error(dbus.exceptions.DBusException(
                "locked", name="org.freedesktop.Secret.Error.IsLocked"))


class Prompt(dbus.service.Object):
    IFACE = "org.freedesktop.Secret.Prompt"

    @dbus.service.method(IFACE, in_signature="s", out_signature="",
                         async_callbacks=("reply", "error"))
    def Prompt(self, window_id, reply, error):
        record(call="Prompt")
        # Shown, and never completed.
        answer(reply)

    @dbus.service.method(IFACE, in_signature="", out_signature="",
                         async_callbacks=("reply", "error"))
    def Dismiss(self, reply, error):
        record(call="Dismiss")

    @dbus.service.signal(IFACE, signature="bv")
    def Completed(self, dismissed, result):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Service(bus, BASE)
    # Reached by its path and as the default alias.
    Collection(bus, COLLECTION)
    Collection(bus, BASE + "/aliases/default")
    Prompt(bus, PROMPT)
    name = dbus.service.BusName("org.freedesktop.secrets", bus)
    record(call="ready")
    loop = GLib.MainLoop()
    GLib.timeout_add_seconds(300, loop.quit)
    loop.run()
    del name


if __name__ == "__main__":
    main()
