#!/usr/bin/env bash
# The real `kesto` on its socket under load, offscreen in a throw-away home:
#   1. ADDS (default 90) `kesto add` calls at once of links on a loopback
#      server that takes connections and never answers, then how long
#      `kesto status` takes to answer, and how long a link handed over with
#      `kesto LINK` and one opened as a `kesto:` link take to be listed;
#   2. LINKS (default 10,000) links in one `kesto LINK…` call to a loopback
#      nginx: its exit status, its time and how many links are listed.
#
#   bench/socket_load.sh [BUILD_DIR]        (default: build)
#
# RUNS (default 3) repeats both. Targets: status within 1 s, a link handed
# over listed within 5 s, the long call rc 0 with every link listed within
# 15 s.
set -euo pipefail

BUILD_DIR=$(realpath "${1:-build}")
KESTO=${KESTO:-"$BUILD_DIR/src/app/kesto"}
RUNS=${RUNS:-3}
ADDS=${ADDS:-90}
LINKS=${LINKS:-10000}
HERE=$(dirname "$(realpath "$0")")

for tool in "$KESTO" python3 nginx timeout; do
    command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done
source "$HERE/loopback_nginx.sh"

WORK=$(mktemp -d /tmp/kesto-socket.XXXXXX)
SILENT_PID=""
APP_PID=""
CALLERS=()
stop_app() {
    for pid in "${CALLERS[@]}"; do kill "$pid" 2> /dev/null || true; done
    CALLERS=()
    if [[ -n "$APP_PID" ]] && kill -0 "$APP_PID" 2> /dev/null; then
        kill "$APP_PID" 2> /dev/null || true
        for _ in $(seq 150); do kill -0 "$APP_PID" 2> /dev/null || break; sleep 0.1; done
    fi
    APP_PID=""
}
cleanup() {
    stop_app
    [[ -n "$SILENT_PID" ]] && kill "$SILENT_PID" 2> /dev/null || true
    stop_nginx
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# A server on loopback that takes every connection and never answers.
SILENT_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
timeout 3600 python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4096)
held = []
while True:
    c, _ = s.accept(); held.append(c)
' "$SILENT_PORT" &
SILENT_PID=$!
SILENT="http://127.0.0.1:$SILENT_PORT"

mkdir -p "$WORK/www/g"
head -c 2000 /dev/urandom > "$WORK/www/one.bin"
python3 -c '
import os, sys
for i in range(1, int(sys.argv[2]) + 1):
    os.symlink("../one.bin", os.path.join(sys.argv[1], "k%d.bin" % i))
' "$WORK/www/g" "$LINKS"
start_nginx "$WORK" 0 one.bin

# A fresh home and a running instance; sets APP_PID.
start_app() {
    local home="$WORK/home"
    rm -rf "$home"
    mkdir -p "$home/run" "$home/.config/Kesto"
    chmod 700 "$home/run"
    echo '{"onboarded":true}' > "$home/.config/Kesto/defaults.json"
    export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
        XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
        XDG_DOWNLOAD_DIR="$home/Downloads" QT_QPA_PLATFORM=offscreen DISPLAY= WAYLAND_DISPLAY= \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus" \
        DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-bus" LANGUAGE=en
    timeout 900 "$KESTO" --background > "$WORK/app.log" 2>&1 &
    APP_PID=$!
    # Asked only once it holds the lock and listens: a verb asked earlier
    # would start an instance of its own.
    for _ in $(seq 200); do
        [[ -S "$home/run/Kesto/app.sock" ]] && timeout 5 "$KESTO" status > /dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "kesto did not start" >&2
    exit 1
}

listed() {
    python3 - "$HOME/.local/share/Kesto/items.json" "$1" << 'PY'
import json, sys
try:
    items = json.load(open(sys.argv[1]))
except Exception:
    items = []
want = sys.argv[2]
print(len(items) if want == "-" else sum(1 for i in items if i.get("url") == want))
PY
}

now() { date +%s.%N; }
since() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$(now)"; }

for ((run = 1; run <= RUNS; run++)); do
    start_app
    for ((i = 0; i < ADDS; i++)); do
        timeout 300 "$KESTO" add "$SILENT/f$i.bin" > /dev/null 2>&1 &
        CALLERS+=($!)
    done
    # Every add is in and waits for its probe (or 30 s have gone).
    until=$(($(date +%s) + 30))
    while (($(date +%s) < until)); do
        [[ "$(timeout 15 "$KESTO" status 2> /dev/null)" == "Downloading $ADDS files"* ]] && break
        sleep 0.1
    done
    t=$(now)
    status=$(timeout 60 "$KESTO" status 2>&1) || true
    status_s=$(since "$t")
    t=$(now)
    timeout 60 "$KESTO" "$SILENT/handed.bin" > /dev/null 2>&1 || true
    for _ in $(seq 300); do [[ $(listed "$SILENT/handed.bin") == 1 ]] && break; sleep 0.05; done
    handed_s=$(since "$t")
    t=$(now)
    timeout 60 "$KESTO" "kesto://add?url=$SILENT/scheme.bin" > /dev/null 2>&1 || true
    for _ in $(seq 300); do [[ $(listed "$SILENT/scheme.bin") == 1 ]] && break; sleep 0.05; done
    scheme_s=$(since "$t")
    echo "run $run: status beside $ADDS adds ${status_s} s (\"$status\"); hand-over listed ${handed_s} s; kesto: link listed ${scheme_s} s; load $(cut -d' ' -f1 /proc/loadavg)"
    stop_app

    start_app
    mapfile -t links < <(seq -f "$BASE/g/k%g.bin" 1 "$LINKS")
    t=$(now)
    rc=0
    timeout 120 "$KESTO" "${links[@]}" > "$WORK/long.out" 2>&1 || rc=$?
    long_s=$(since "$t")
    echo "run $run: $LINKS links in one call rc $rc in ${long_s} s, $(listed -) listed $(head -c 200 "$WORK/long.out"); load $(cut -d' ' -f1 /proc/loadavg)"
    stop_app
done
