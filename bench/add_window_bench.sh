#!/usr/bin/env bash
# The real kesto program adding a batch as a user does it: on a private
# Xvfb display under a window manager (xfwm4), in a private D-Bus session,
# with COUNT good 16 KiB links on a loopback nginx, either copied to the
# clipboard one a line (Ctrl+N opens the add sheet with them) or typed into
# the empty sheet as one batch pattern. Ctrl+Return adds them; the figures
# are the time from the key press until the sheet's window is gone, and the
# main thread's processor time over the same span per link (from its
# schedstat).
#
#   bench/add_window_bench.sh [BUILD_DIR]        (default: build)
#
# COUNT (default 1000) links, RUNS (default 3) runs, each in a fresh session.
# LISTED (default 0) paused items are listed before the start, in the same
# folder as the new ones; FORM is "paste" (the default) or "pattern".
# Needs Xvfb, xfwm4, xdotool, xclip, xwininfo, nginx, python3 and
# dbus-run-session (scripts/install-deps.sh installs them).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
COUNT=${COUNT:-1000}
RUNS=${RUNS:-3}
LISTED=${LISTED:-0}
FORM=${FORM:-paste}

if [[ ${1:-} == --inside ]]; then
    # One run, inside the session test_session.sh made: DISPLAY, HOME, the
    # XDG folders and the session bus are private.
    APP=$2
    COUNT=$3
    LISTED=$4
    FORM=$5
    source "$ROOT/bench/loopback_nginx.sh"
    WORK=$KESTO_TEST_HOME/bench
    mkdir -p "$WORK/www" "$HOME/Downloads" "$XDG_CONFIG_HOME/Kesto"
    app=
    clip=
    finish() {
        [[ -n $app ]] && kill "$app" 2> /dev/null && wait "$app" 2> /dev/null
        [[ -n $clip ]] && kill "$clip" 2> /dev/null
        stop_nginx
    }
    trap finish EXIT
    python3 - "$WORK/www" "$COUNT" << 'PY'
import os, sys
for n in range(1, int(sys.argv[2]) + 1):
    with open(os.path.join(sys.argv[1], "f%05d.bin" % n), "wb") as f:
        f.write(os.urandom(16384))
PY
    start_nginx "$WORK" 65536 f00001.bin
    echo '{"onboarded":true}' > "$XDG_CONFIG_HOME/Kesto/defaults.json"
    if ((LISTED > 0)); then
        # Paused items from an earlier day, older than the batch: the new
        # rows come in on top of them, as they do for a user.
        mkdir -p "$XDG_DATA_HOME/Kesto"
        python3 - "$XDG_DATA_HOME/Kesto/items.json" "$LISTED" "$HOME/Downloads" "$BASE" << 'PY'
import json, sys, time, uuid
path, count, folder, base = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
created = time.time() - 978307200 - 86400 - count
items = []
for n in range(1, count + 1):
    name = "p%05d.bin" % n
    items.append({
        "id": str(uuid.uuid4()).upper(), "url": "%s/old/%s" % (base, name), "fileName": name,
        "directory": "file://" + folder + "/", "totalBytes": 16384, "acceptsRanges": True,
        "segments": [], "state": "paused", "networkFailure": False, "headers": {},
        "createdAt": created + n, "mime": "application/octet-stream", "category": "other"})
with open(path, "w") as f:
    json.dump(items, f, separators=(",", ":"))
PY
    fi
    "$APP" > "$WORK/app.log" 2>&1 &
    app=$!
    window=
    for _ in $(seq 1 200); do
        window=$(xdotool search --onlyvisible --name '^Mirelund$' 2> /dev/null | head -1 || true)
        [[ -n $window ]] && break
        sleep 0.05
    done
    [[ -n $window ]] || { echo "no main window"; cat "$WORK/app.log"; exit 1; }
    # Its first paint and start-up work are not the batch's.
    sleep 2
    if [[ $FORM == paste ]]; then
        for n in $(seq 1 "$COUNT"); do printf "%s/f%05d.bin\n" "$BASE" "$n"; done > "$WORK/links.txt"
        xclip -selection clipboard -i "$WORK/links.txt" > /dev/null 2>&1 &
        clip=$!
        sleep 1.5
    fi
    xdotool windowactivate --sync "$window" > /dev/null 2>&1 || true
    xdotool key --clearmodifiers ctrl+n
    sheet=
    for _ in $(seq 1 200); do
        sheet=$(xdotool search --onlyvisible --name '^Add downloads' 2> /dev/null | head -1 || true)
        [[ -n $sheet ]] && break
        sleep 0.05
    done
    [[ -n $sheet ]] || { echo "no add sheet"; exit 1; }
    if [[ $FORM == pattern ]]; then
        # The clipboard is empty, so is the sheet: the pattern is typed.
        sleep 0.5
        xdotool type --delay 5 "$(printf "%s/f[%05d-%05d].bin" "$BASE" 1 "$COUNT")"
    fi
    # The links are in and counted well within this.
    sleep 3
    cpu_ms() { awk '{printf "%.3f", $1 / 1e6}' "/proc/$app/task/$app/schedstat"; }
    before=$(cpu_ms)
    start=$(date +%s.%N)
    xdotool key --clearmodifiers ctrl+Return
    for _ in $(seq 1 6000); do
        xwininfo -id "$sheet" 2> /dev/null | grep -q IsViewable || break
        sleep 0.01
    done
    end=$(date +%s.%N)
    after=$(cpu_ms)
    xwininfo -id "$sheet" 2> /dev/null | grep -q IsViewable && { echo "the sheet never closed"; exit 1; }
    # A fast wrong result is no result: every link must be listed, beside
    # every item listed before.
    "$APP" quit > /dev/null 2>&1 || true
    wait "$app" 2> /dev/null || true
    app=
    listed=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' \
        "$XDG_DATA_HOME/Kesto/items.json" 2> /dev/null || echo 0)
    ((listed == LISTED + COUNT)) || { echo "$listed items listed, not $((LISTED + COUNT))"; exit 1; }
    awk -v s="$start" -v e="$end" -v b="$before" -v a="$after" -v n="$COUNT" \
        'BEGIN { printf "closed_s %.2f\nmain_ms_per_link %.3f\n", e - s, (a - b) / n }'
    exit 0
fi

APP=$(realpath "${1:-build}")/src/app/kesto
for tool in Xvfb xfwm4 xdotool xclip xwininfo /usr/sbin/nginx python3 dbus-run-session "$APP"; do
    command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done
echo "add_window_bench: the real kesto on Xvfb under xfwm4, private D-Bus session;" \
    "$COUNT good links ($FORM) added with Ctrl+Return, $LISTED paused items listed before"
RESULT=$(mktemp /tmp/kesto-add-window.XXXXXX)
trap 'rm -f "$RESULT"' EXIT
walls=()
cpus=()
for run in $(seq 1 "$RUNS"); do
    # Into a file, not a pipe: a keyring the session started on demand may
    # outlive it with the pipe still open.
    "$ROOT/tests/support/test_session.sh" --display xvfb --window-manager --language en \
        --timeout 180 "$ROOT/bench/add_window_bench.sh" --inside "$APP" "$COUNT" "$LISTED" "$FORM" \
        > "$RESULT" 2> /dev/null || true
    out=$(cat "$RESULT")
    wall=$(awk '$1 == "closed_s" {print $2}' <<< "$out")
    cpu=$(awk '$1 == "main_ms_per_link" {print $2}' <<< "$out")
    [[ -n $wall && -n $cpu ]] || { echo "run $run failed: $out" >&2; exit 1; }
    walls+=("$wall")
    cpus+=("$cpu")
    printf "  run %d: sheet closed after %5.2f s; main thread %.3f ms per link; load %s\n" \
        "$run" "$wall" "$cpu" "$(cut -d' ' -f1 /proc/loadavg)"
done
range() { printf "%s\n" "$@" | sort -g | sed -n '1p;$p' | paste -sd'-'; }
over() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "" : "   OVER" }'; }
worst_wall=$(printf "%s\n" "${walls[@]}" | sort -g | tail -1)
worst_cpu=$(printf "%s\n" "${cpus[@]}" | sort -g | tail -1)
echo "  Ctrl+Return to a closed sheet: $(range "${walls[@]}") s (target <= 2 s)$(over "$worst_wall" 2)"
echo "  main thread per link: $(range "${cpus[@]}") ms (target <= 0.5 ms)$(over "$worst_cpu" 0.5)"
echo "machine load while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
