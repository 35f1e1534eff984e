# Sourced by the picture scripts: a work folder removed at exit, a list of
# background processes ($pids, each killed with its process group) ended at
# exit, and a private Xvfb display exported as DISPLAY once it answers.
#   shots_start OUT_FOLDER LANGUAGE TOOL...   $root, $build, $out, $lang
#   xvfb_session PREFIX
#   xvfb_home FOLDER                HOME and the XDG folders inside FOLDER
#   xvfb_wait_window PATTERN LOG    the id of a window whose title matches
#   xvfb_slow_server SECONDS <HANDLER  a loopback server; its port in $port
#                                   (SHOT_PORT chooses it; any free one else)
# The start every picture script shares: $root and $build, $out (made) from
# OUT_FOLDER (shots/desktop when empty) and $lang from LANGUAGE (vi when
# empty); builds the program and exits when a TOOL is missing.
shots_start() {
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    build="${KESTO_BUILD_DIR:-$root/build}"
    out=$(realpath -m "${1:-$root/shots/desktop}")
    lang=${2:-vi}
    shift 2
    mkdir -p "$out"
    cmake --build "$build" --target kesto >/dev/null
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
    done
}

xvfb_session() {
    work=$(mktemp -d "/tmp/$1.XXXXXX")
    pids=()
    trap xvfb_session_end EXIT
    display=:$((90 + RANDOM % 500))
    Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=$display
    for _ in $(seq 1 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
}

xvfb_session_end() {
    for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}

# Points HOME and the XDG folders into FOLDER and makes them (with
# ~/Downloads, Kesto's settings folder and a private runtime folder), so that
# nothing of the user's is read or touched; no Wayland or Qt platform choice
# of the desktop is passed on.
xvfb_home() {
    export HOME=$1/home XDG_RUNTIME_DIR=$1/run XDG_DATA_HOME=$1/home/.local/share
    export XDG_CONFIG_HOME=$1/home/.config XDG_CACHE_HOME=$1/home/.cache
    unset WAYLAND_DISPLAY QT_QPA_PLATFORM
    mkdir -p "$HOME/Downloads" "$XDG_CONFIG_HOME/Kesto" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
}

# Waits, ten seconds at most, for a window whose title matches PATTERN and
# leaves its id in $window; without one, shows LOG and exits.
xvfb_wait_window() {
    window=
    for _ in $(seq 1 100); do
        window=$(xdotool search --name "$1" 2>/dev/null | head -1 || true)
        [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] || { echo "no window; log:" >&2; cat "$2" >&2; exit 1; }
}

# Starts a loopback HTTP server for the pictures' downloads: its request
# handler, a Python class named Slow, comes on standard input. The server
# stops after SECONDS; once it listens, its port is in $port.
xvfb_slow_server() {
    local seconds=$1 handler
    handler=$(cat)
    python3 - "$work/port" >"$work/server.log" 2>&1 <<EOF &
import http.server, re, sys, time, threading
$handler
server = http.server.ThreadingHTTPServer(("127.0.0.1", ${SHOT_PORT:-0}), Slow)
server.daemon_threads = True
open(sys.argv[1], "w").write(str(server.server_address[1]))
threading.Timer($seconds, server.shutdown).start()
server.serve_forever()
EOF
    pids+=($!)
    for _ in $(seq 1 50); do [ -s "$work/port" ] && break; sleep 0.1; done
    port=$(cat "$work/port")
}
