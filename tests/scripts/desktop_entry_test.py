#!/usr/bin/python3
"""The desktop entry written for programs installed under awkward paths, read
back by GLib as a desktop reads it.

    desktop_entry_test.py CMAKE SOURCE_DIR

For each path of the table, a stand-in kesto is put there, the entry is
written by the real rule (cmake/KestoDesktopEntry.cmake) and then: GLib
loads it, its Exec and each action's Exec parse to that path, desktop-file-
validate passes it, and launching it through GLib starts the stand-in with
the link given. A "%" is doubled as the rules say; GLib cannot load such an
entry (it looks for the program before undoing the doubling), so for that
path only the entry's text is checked.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

CMAKE, SOURCE = sys.argv[1], sys.argv[2]
RULE = os.path.join(SOURCE, "cmake", "KestoDesktopEntry.cmake")
TEMPLATE = os.path.join(SOURCE, "resources", "kesto.desktop.in")

# Folders under the prefix, as users name them.
FOLDERS = [
    "plain",
    "My Apps",
    "tab\there",
    "it's",
    'say "hi"',
    "back\\slash",
    "cost $HOME",
    "tick`date`",
    "100% done",
    "a;b&c|d",
    "(x) <y> ~z #1 *?",
    "Ứng dụng",
]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def exec_argv(keyfile, group):
    try:
        words = GLib.shell_parse_argv(keyfile.get_string(group, "Exec"))[1]
    except GLib.Error as error:
        return ["unreadable: " + error.message]
    return [word.replace("%%", "%") for word in words]


with tempfile.TemporaryDirectory(prefix="kesto-entry-") as work:
    for folder in FOLDERS:
        program = os.path.join(work, folder, "bin", "kesto")
        os.makedirs(os.path.dirname(program))
        record = os.path.join(work, "started")
        with open(program, "w", encoding="utf-8") as stub:
            stub.write('#!/bin/sh\nprintf "%s\\n" "$0" "$@" >"$KESTO_STARTED"\n')
        os.chmod(program, 0o755)
        entry = os.path.join(work, "kesto.desktop")
        subprocess.run([CMAKE, "-DPROGRAM=" + program, "-DTEMPLATE=" + TEMPLATE,
                        "-DOUTPUT=" + entry, "-P", RULE], check=True, capture_output=True)

        glib_reads = "%" not in program
        try:
            info = Gio.DesktopAppInfo.new_from_filename(entry)
        except TypeError:  # the constructor gave nothing
            info = None
        check(info is not None or not glib_reads, f"{folder!r}: GLib refuses the entry")
        keyfile = GLib.KeyFile()
        keyfile.load_from_file(entry, GLib.KeyFileFlags.NONE)
        argv = exec_argv(keyfile, "Desktop Entry")
        check(argv == [program, "%U"], f"{folder!r}: Exec reads as {argv!r}")
        check(keyfile.get_string("Desktop Entry", "TryExec") == program,
              f"{folder!r}: TryExec reads as {keyfile.get_string('Desktop Entry', 'TryExec')!r}")
        for action in keyfile.get_string_list("Desktop Entry", "Actions"):
            argv = exec_argv(keyfile, "Desktop Action " + action)
            check(argv == [program, "--notify", action],
                  f"{folder!r}: action {action} reads as {argv!r}")
        if shutil.which("desktop-file-validate"):
            validated = subprocess.run(["desktop-file-validate", entry], capture_output=True,
                                       text=True)
            check(validated.returncode == 0,
                  f"{folder!r}: desktop-file-validate says {validated.stdout}{validated.stderr}")

        if info is not None and glib_reads:
            if os.path.exists(record):
                os.remove(record)
            context = Gio.AppLaunchContext()
            context.setenv("KESTO_STARTED", record)
            info.launch_uris(["kesto://inbox"], context)
            for _ in range(200):
                if os.path.exists(record) and open(record, encoding="utf-8").read().endswith("\n"):
                    break
                GLib.usleep(10000)
            started = open(record, encoding="utf-8").read() if os.path.exists(record) else ""
            check(started == program + "\nkesto://inbox\n",
                  f"{folder!r}: launching started {started!r}")
        shutil.rmtree(os.path.join(work, folder.split("/")[0]))

if failures:
    for failure in failures:
        print("FAIL", failure, file=sys.stderr)
    sys.exit(1)
print(f"desktop entry: {len(FOLDERS)} paths pass")
