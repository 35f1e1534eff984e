#!/usr/bin/env bash
# How long the real `kesto` takes to start with 100,000 items listed: from
# its start until it answers `kesto status`, offscreen in a throw-away home,
# and the processor time of all its threads by then. The list is the one
# `list_scale load` writes (125 MB, 100,000 finished items in one folder).
#
#   bench/start_scale.sh [BUILD_DIR]        (default: build)
#
# RUNS (default 5) repeats the start; FILES=1 also puts the items' 100,000
# files (empty) in their folder, so the scan for left-over partial files
# reads a folder of that size. LIST=FILE starts with that list instead of
# writing one (to compare two builds on the same list). WARM=1 starts each
# time where an earlier start of the same build left the list (its backup
# beside it), as a user's every start but the first does.
set -euo pipefail

BUILD_DIR=$(realpath "${1:-build}")
KESTO="$BUILD_DIR/src/app/kesto"
SCALE="$BUILD_DIR/bench/list_scale"
RUNS=${RUNS:-5}
TARGET_S=1

for tool in "$KESTO" "$SCALE" python3; do
    command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/kesto-start.XXXXXX)
PID=""
cleanup() {
    if [[ -n "$PID" ]] && kill -0 "$PID" 2> /dev/null; then
        kill "$PID" 2> /dev/null || true
        wait "$PID" 2> /dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

if [[ -n "${LIST:-}" ]]; then
    LIST=$(realpath "$LIST")
else
    echo "writing the list of 100,000 items ..."
    "$SCALE" load "$WORK/list" > "$WORK/list.log"
    LIST="$WORK/list/.state/items.json"
fi
[[ -s "$LIST" ]] || { echo "no list written" >&2; exit 1; }
if [[ "${FILES:-0}" == 1 && "$LIST" == "$WORK/"* ]]; then
    python3 - "$WORK/list/earlier" << 'PY'
import os, sys
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for n in range(100000):
    open(os.path.join(folder, "Bản phát hành %d.zip" % n), "wb").close()
PY
fi

# One start in a fresh home; writes "WALL CPU" to $WORK/result.
start_once() {
    local home="$WORK/home"
    rm -rf "$home"
    mkdir -p "$home/run" "$home/.config/Kesto"
    chmod 700 "$home/run"
    echo '{"onboarded":true}' > "$home/.config/Kesto/defaults.json"
    if [[ -n "${1:-}" ]]; then
        cp -p "$1/items.json" "$1/items.json.bak" "$home/"
    else
        cp "$LIST" "$home/items.json"
    fi
    sync
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        XDG_RUNTIME_DIR="$home/run" QT_QPA_PLATFORM=offscreen KESTO_ITEMS="$home/items.json"
    local t0 t1
    t0=$(date +%s.%N)
    "$KESTO" > "$home/log" 2>&1 &
    PID=$!
    # `kesto status` starts the application when nothing listens yet: it is
    # asked only once the socket is there, and then waits for the answer.
    for _ in $(seq 1 2000); do
        [[ -S "$home/run/Kesto/app.sock" ]] && break
        sleep 0.005
    done
    "$KESTO" status > /dev/null 2>&1 || { echo "no answer" >&2; exit 1; }
    t1=$(date +%s.%N)
    local cpu
    cpu=$(awk '{print ($14 + $15) / 100}' "/proc/$PID/stat")
    "$KESTO" quit > /dev/null 2>&1 || true
    wait "$PID" || true
    PID=""
    echo "$(echo "$t1 - $t0" | bc -l) $cpu" > "$WORK/result"
}

WARM_STATE=""
if [[ "${WARM:-0}" == 1 ]]; then
    start_once
    WARM_STATE="$WORK/warm"
    mkdir -p "$WARM_STATE"
    cp -p "$WORK/home/items.json" "$WORK/home/items.json.bak" "$WARM_STATE/"
fi

echo "starting kesto $RUNS times (load: $(cut -d' ' -f1-3 /proc/loadavg))"
walls=()
for run in $(seq 1 "$RUNS"); do
    start_once "$WARM_STATE"
    read -r wall cpu < "$WORK/result"
    walls+=("$wall")
    printf "  run %d: answered after %.3f s, CPU of all threads %.2f s (load %s)\n" \
        "$run" "$wall" "$cpu" "$(cut -d' ' -f1 /proc/loadavg)"
done
median=$(printf "%s\n" "${walls[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}')
verdict=$( (( $(echo "$median <= $TARGET_S" | bc -l) )) && echo ok || echo MISSED)
printf "start with 100,000 items: median %.3f s (target <= %d s) %s\n" "$median" "$TARGET_S" "$verdict"
