#!/bin/bash
# Runs a test command in a throw-away desktop session: a temporary HOME with
# its own XDG folders and runtime folder, C.UTF-8 texts, the display and the
# session bus the test asks for. The user's own display, bus, keyring and
# files are never touched; the folder is removed afterwards.
#
#   test_session.sh [--bus private|none|bare] [--keyring] [--display offscreen|xvfb]
#                   [--screen WIDTHxHEIGHT] [--window-manager] [--language CODE]
#                   [--locale NAME] [--timeout SECONDS] COMMAND [ARGUMENTS...]
#
# --bus private   a private D-Bus session (the default)
# --bus none      no session bus can be reached at all
# --bus bare      a private session bus without service folders: nothing is
#                 started on demand (no Secret Service, no notifications)
# --keyring       gnome-keyring in the private session, unlocked by a test
#                 password given on its standard input (never written to a
#                 file) and kept in KESTO_TEST_KEYRING_PASSWORD for the test
# --display       Qt's offscreen platform (the default), or a private Xvfb
#                 display with Qt's xcb platform, so that windows are seen as
#                 an X11 window manager sees them
# --screen        the Xvfb screen's size (default 1400x900)
# --window-manager  xfwm4 on the Xvfb display, which frames, places and
#                 keeps windows out of panels' room as a desktop does
# --language      LANGUAGE for the command (default none: English texts)
# --locale        LANG for the command (default C.UTF-8), a generated locale
# --timeout       the whole run, in seconds (default 240)
#
# The command sees the folder as KESTO_TEST_HOME.
set -euo pipefail

usage() {
    echo "usage: test_session.sh [--bus private|none|bare] [--keyring]" \
        "[--display offscreen|xvfb] [--screen WIDTHxHEIGHT] [--window-manager]" \
        "[--language CODE] [--locale NAME] [--timeout SECONDS] COMMAND [ARGUMENTS...]" >&2
    exit 2
}

bus=private
keyring=no
display=offscreen
language=
locale=C.UTF-8
screen=1400x900
manager=no
limit=240
while [[ $# -gt 0 ]]; do
    case "$1" in
    --bus)
        [[ $# -ge 2 ]] || usage
        bus=$2
        shift 2
        ;;
    --keyring)
        keyring=yes
        shift
        ;;
    --display)
        [[ $# -ge 2 ]] || usage
        display=$2
        shift 2
        ;;
    --language)
        [[ $# -ge 2 ]] || usage
        language=$2
        shift 2
        ;;
    --locale)
        [[ $# -ge 2 ]] || usage
        locale=$2
        shift 2
        ;;
    --screen)
        [[ $# -ge 2 && $2 =~ ^[0-9]+x[0-9]+$ ]] || usage
        screen=$2
        shift 2
        ;;
    --window-manager)
        manager=yes
        shift
        ;;
    --timeout)
        [[ $# -ge 2 ]] || usage
        limit=$2
        shift 2
        ;;
    --)
        shift
        break
        ;;
    -*) usage ;;
    *) break ;;
    esac
done
[[ $# -gt 0 ]] || usage
case "$bus" in
private | none | bare) ;;
*) usage ;;
esac
case "$display" in
offscreen | xvfb) ;;
*) usage ;;
esac
if [[ $manager == yes && $display != xvfb ]]; then
    echo "--window-manager needs --display xvfb" >&2
    exit 2
fi
if [[ $keyring == yes && $bus != private ]]; then
    echo "--keyring needs --bus private" >&2
    exit 2
fi

need() {
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "missing $tool (scripts/install-deps.sh installs it)" >&2
            exit 1
        fi
    done
}

work=$(mktemp -d /tmp/kesto-session.XXXXXX)
xvfb=
wm=
cleanup() {
    if [[ -n $wm ]]; then
        kill -- "-$wm" 2>/dev/null || true
        wait "$wm" 2>/dev/null || true
    fi
    if [[ -n $xvfb ]]; then
        kill "$xvfb" 2>/dev/null || true
        wait "$xvfb" 2>/dev/null || true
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
export LANG=$locale LANGUAGE=$language LC_ALL= LC_MESSAGES=

if [[ $display == offscreen ]]; then
    export QT_QPA_PLATFORM=offscreen
else
    need Xvfb
    # Xvfb picks a free display and writes its number once it accepts clients.
    Xvfb -displayfd 5 -screen 0 "${screen}x24" -nolisten tcp 5>"$work/display" \
        2>"$work/xvfb.log" &
    xvfb=$!
    for _ in $(seq 1 100); do
        [[ -s $work/display ]] && break
        sleep 0.05
    done
    number=$(head -n 1 "$work/display")
    if [[ -z $number ]]; then
        echo "Xvfb did not start:" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    export DISPLAY=:$number QT_QPA_PLATFORM=xcb
    if [[ $manager == yes ]]; then
        need xfwm4 xprop dbus-run-session setsid
        # Its settings service answers on a bus of its own, apart from the
        # one the command gets; its process group is ended at the end.
        setsid dbus-run-session -- xfwm4 --compositor=off --sm-client-disable \
            >"$work/xfwm4.log" 2>&1 &
        wm=$!
        # Running once it has named its check window on the root.
        managed() { [[ $(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null) == *"window id"* ]]; }
        for _ in $(seq 1 100); do
            managed && break
            sleep 0.05
        done
        if ! managed; then
            echo "xfwm4 did not start:" >&2
            cat "$work/xfwm4.log" >&2
            exit 1
        fi
    fi
fi

case "$bus" in
none)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus-here"
    timeout "$limit" "$@"
    ;;
bare)
    need dbus-run-session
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
    timeout "$limit" dbus-run-session --config-file="$work/bus.conf" -- "$@"
    ;;
private)
    if [[ $keyring == no ]]; then
        need dbus-run-session
        timeout "$limit" dbus-run-session -- "$@"
    else
        need dbus-run-session gnome-keyring-daemon dbus-send
        export KESTO_TEST_KEYRING_PASSWORD="kesto-test-unlock-$$"
        # Inside the private session: start the keyring unlocked, wait
        # (bounded) until it owns the secrets name, run the command, stop the
        # keyring.
        timeout "$limit" dbus-run-session -- bash -c '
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
        ' keyring "$@"
    fi
    ;;
esac
