#!/usr/bin/python3
# Unlocks the test keyring's login collection with the password on standard
# input, without the graphical prompt a desktop would show.
import sys

import dbus

bus = dbus.SessionBus()
service = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
_, session = service.OpenSession(
    "plain", dbus.String("", variant_level=1), dbus_interface="org.freedesktop.Secret.Service"
)
internal = dbus.Interface(service, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
secret = dbus.Struct(
    (session, dbus.ByteArray(b""), dbus.ByteArray(sys.stdin.buffer.read()), "text/plain")
)
internal.UnlockWithMasterPassword("/org/freedesktop/secrets/collection/login", secret)
