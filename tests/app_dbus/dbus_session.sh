#!/bin/bash
# Runs a test binary in a private D-Bus session with a temporary HOME and
# XDG folders, so the desktop services it talks to are the tests' own.
#
#   dbus_session.sh TEST_BINARY [arguments...]
set -euo pipefail

work=$(mktemp -d /tmp/kesto-dbus.XXXXXX)
trap 'rm -rf "$work"' EXIT

export HOME=$work/home
export XDG_DATA_HOME=$HOME/.local/share
export XDG_CONFIG_HOME=$HOME/.config
export XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$work/run
export KESTO_TEST_HOME=$work
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
export QT_QPA_PLATFORM=offscreen
export LANG=C.UTF-8 LANGUAGE= LC_ALL= LC_MESSAGES=

if ! command -v dbus-run-session >/dev/null; then
    echo "missing dbus-run-session (scripts/install-deps.sh installs it)" >&2
    exit 1
fi
exec timeout 240 dbus-run-session -- "$@"
