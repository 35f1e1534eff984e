#!/bin/bash
# Runs the site-login tests against a throw-away Secret Service.
#
#   keyring_session.sh MODE TEST_BINARY [gtest arguments...]
#
# MODE keyring: a private D-Bus session with gnome-keyring unlocked by a test
#               password given on standard input (never written to a file).
# MODE nobus:   no session bus can be reached at all.
# MODE nosecrets: a private session bus on which nothing provides secrets and
#               nothing can be started on demand.
#
# HOME and the XDG folders point into a temporary folder, so the user's own
# keyring is never touched; the folder is removed afterwards.
set -euo pipefail

mode=$1
binary=$2
shift 2

work=$(mktemp -d /tmp/kesto-keyring.XXXXXX)
daemon_pid=
cleanup() {
    if [[ -n "$daemon_pid" ]]; then
        kill "$daemon_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home
export XDG_DATA_HOME=$HOME/.local/share
export XDG_CONFIG_HOME=$HOME/.config
export XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$work/run
export KESTO_TEST_HOME=$work
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
export LANG=C.UTF-8 LANGUAGE= LC_ALL= LC_MESSAGES=

for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null; then
        echo "missing $tool (scripts/install-deps.sh installs it)" >&2
        exit 1
    fi
done

case "$mode" in
keyring)
    export KESTO_TEST_KEYRING_PASSWORD="kesto-test-unlock-$$"
    # Inside the private session: start the keyring unlocked, wait (bounded)
    # until it owns the secrets name, run the tests, stop the keyring.
    timeout 300 dbus-run-session -- bash -c '
        set -euo pipefail
        printf "%s" "$KESTO_TEST_KEYRING_PASSWORD" |
            gnome-keyring-daemon --foreground --unlock --components=secrets \
            >"$KESTO_TEST_HOME/keyring.log" 2>&1 &
        daemon=$!
        trap "kill $daemon 2>/dev/null || true" EXIT
        for _ in $(seq 1 100); do
            if dbus-send --session --print-reply --dest=org.freedesktop.DBus \
                /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
                string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
                break
            fi
            sleep 0.1
        done
        "$@"
    ' keyring "$binary" --gtest_filter='SiteLoginsKeyring.*' "$@"
    ;;
nobus)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus-here"
    timeout 120 "$binary" --gtest_filter='SiteLoginsAbsent.*' "$@"
    ;;
nosecrets)
    # No service folders: nothing is started on demand.
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    timeout 120 dbus-run-session --config-file="$work/bus.conf" -- \
        "$binary" --gtest_filter='SiteLoginsAbsent.*' "$@"
    ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
