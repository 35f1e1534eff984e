#!/usr/bin/python3
"""The real kesto as a screen reader meets it: over AT-SPI, on the
accessibility bus of a private session, with the window on an X11 display.

    screen_reader_test.py KESTO

Run inside tests/support/test_session.sh (a private session bus, Xvfb, a
temporary HOME). Two links to a closed loopback port fail; then the
application must be announced as the name users read, the sidebar must be a
named list whose filters say their counts, the list header's figure must be
a text saying what it counts; once a download is chosen through the row's
own action, the detail panel takes focus under its name, and nothing on
screen that takes keyboard focus is nameless. The texts follow LANGUAGE, as
the program's do.
"""
import json
import os
import socket
import subprocess
import sys
import time

import dbus

KESTO = sys.argv[1]
ACCESSIBLE = "org.a11y.atspi.Accessible"
PROPERTIES = "org.freedesktop.DBus.Properties"
ROOT = "/org/a11y/atspi/accessible/root"
FOCUSABLE, SHOWING = 11, 25  # AtspiStateType
LIMIT = 60  # seconds for the whole wait

VIETNAMESE = os.environ.get("LANGUAGE", "").startswith("vi")
EXPECTED = {
    "application": "Mirelund",
    "sidebar": "Thanh bên" if VIETNAMESE else "Sidebar",
    "filters": (
        ["Tất cả, 2 tệp", "Đang tải", "Đã xong", "Cần xử lý, 2 tệp"]
        if VIETNAMESE
        else ["All, 2 files", "Downloading", "Finished", "Needs Attention, 2 files"]
    ),
    "count": "2 tệp" if VIETNAMESE else "2 files",
    "downloads": "Danh sách tải về" if VIETNAMESE else "Downloads",
    "select": "Chọn mục này" if VIETNAMESE else "Select this item",
    "details": "Chi tiết" if VIETNAMESE else "Details",
}


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def prepare_home():
    config = os.path.join(os.environ["XDG_CONFIG_HOME"], "Kesto")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "defaults.json"), "w", encoding="utf-8") as out:
        json.dump({"onboarded": True}, out)


def accessibility_bus():
    session = dbus.SessionBus()
    launcher = session.get_object("org.a11y.Bus", "/org/a11y/bus")
    return dbus.bus.BusConnection(str(launcher.GetAddress(dbus_interface="org.a11y.Bus")))


class Node:
    def __init__(self, bus, name, path):
        self.proxy = bus.get_object(name, path, introspect=False)
        self.bus, self.name, self.path = bus, name, path

    def prop(self, key):
        return self.proxy.Get(ACCESSIBLE, key, dbus_interface=PROPERTIES, timeout=5)

    def label(self):
        return str(self.prop("Name"))

    def role(self):
        return str(self.proxy.GetRoleName(dbus_interface=ACCESSIBLE, timeout=5))

    def takes_focus(self):
        """Whether it can take the keyboard focus on screen now."""
        low = int(self.proxy.GetState(dbus_interface=ACCESSIBLE, timeout=5)[0])
        return bool(low & (1 << FOCUSABLE)) and bool(low & (1 << SHOWING))

    def actions(self):
        return [
            str(name)
            for name, _, _ in self.proxy.GetActions(dbus_interface="org.a11y.atspi.Action", timeout=5)
        ]

    def act(self, index):
        return bool(self.proxy.DoAction(index, dbus_interface="org.a11y.atspi.Action", timeout=5))

    def children(self):
        refs = self.proxy.GetChildren(dbus_interface=ACCESSIBLE, timeout=5)
        return [Node(self.bus, str(name), str(path)) for name, path in refs]


def walk(node, depth=0, seen=None):
    """Every element under node, depth first, at most 5,000."""
    seen = seen if seen is not None else set()
    if depth > 40 or len(seen) > 5000 or (node.name, node.path) in seen:
        return
    seen.add((node.name, node.path))
    yield depth, node
    for child in node.children():
        yield from walk(child, depth + 1, seen)


def find_application(bus):
    registry = Node(bus, "org.a11y.atspi.Registry", ROOT)
    for application in registry.children():
        try:
            if application.prop("ChildCount") > 0:
                return application
        except dbus.DBusException:
            continue
    return None


def heard(application):
    """What a screen reader finds: the sidebar's filters, the header's
    figure, the detail panel as focusable, the rows of the download list
    and the focusable without a name."""
    sidebar, counts, nameless, tree = None, [], [], []
    details, rows = False, []
    for depth, node in walk(application):
        role, label = node.role(), node.label()
        focusable = node.takes_focus()
        tree.append("  " * depth + f"{role}: {label!r}" + (" [focusable]" if focusable else ""))
        if role == "list" and label == EXPECTED["sidebar"]:
            sidebar = [child.label() for child in node.children()]
        if role == "label" and label == EXPECTED["count"]:
            counts.append(label)
        if role == "list" and label == EXPECTED["downloads"]:
            rows = node.children()
        if focusable and label == EXPECTED["details"] and role != "push button":
            details = True
        if focusable and not label and role not in ("list item", "table cell"):
            nameless.append(f"{role} at {node.path}")
    return sidebar, counts, nameless, tree, details, rows


def main():
    prepare_home()
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
    log = open(os.path.join(os.environ["KESTO_TEST_HOME"], "kesto.log"), "wb")
    app = subprocess.Popen([KESTO], env=env, stdout=log, stderr=log)
    try:
        port = closed_port()
        deadline = time.monotonic() + LIMIT
        # Only once the instance listens do the verbs go to it.
        socket_path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "Kesto", "app.sock")
        while not os.path.exists(socket_path):
            if time.monotonic() > deadline or app.poll() is not None:
                sys.exit("kesto did not start listening")
            time.sleep(0.1)
        # Each waits for its download, which fails on the closed port.
        for name in ("a.zip", "b.zip"):
            subprocess.run(
                [KESTO, "add", f"http://127.0.0.1:{port}/{name}"],
                capture_output=True,
                timeout=30,
                check=False,
            )
        bus = accessibility_bus()
        last, selected = None, False
        while time.monotonic() < deadline:
            try:
                application = find_application(bus)
                if application is not None:
                    sidebar, counts, nameless, tree, details, rows = heard(application)
                    last = (application.label(), sidebar, counts, nameless, tree, details)
                    figures = (
                        last[0] == EXPECTED["application"]
                        and sidebar
                        and sidebar[1:5] == EXPECTED["filters"]
                        and counts
                    )
                    # With a download chosen as a screen reader's user
                    # chooses one, the detail panel is on screen too.
                    if figures and rows and not selected:
                        actions = rows[0].actions()
                        if EXPECTED["select"] in actions:
                            selected = rows[0].act(actions.index(EXPECTED["select"]))
                    elif figures and selected and details and not nameless:
                        print("\n".join(tree))
                        print("heard as expected")
                        return 0
            except dbus.DBusException as error:
                last = (f"error: {error}", None, [], [], [], False)
            time.sleep(0.5)
        if last is None:
            print("no application on the accessibility bus")
        else:
            name, sidebar, counts, nameless, tree, details = last
            print("\n".join(tree))
            print(f"application: {name!r} (expected {EXPECTED['application']!r})")
            print(f"sidebar {EXPECTED['sidebar']!r}: {sidebar} (expected {EXPECTED['filters']})")
            print(f"header figure {EXPECTED['count']!r}: {'found' if counts else 'missing'}")
            print(f"a download selected: {selected}")
            print(f"detail panel {EXPECTED['details']!r} as focusable: {details}")
            print(f"focusable without a name: {nameless}")
        return 1
    finally:
        app.terminate()
        try:
            app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait(timeout=10)
        log.close()


if __name__ == "__main__":
    sys.exit(main())
