#!/usr/bin/env bash
# How Kesto's download manager copes with long lists and large batches, next
# to aria2c on one loopback nginx, in one run. Prints each figure with its
# target.
#
#   bench/list_scale.sh [BUILD_DIR]        (default: build)
#
# Needs nginx, aria2c, python3 and GNU time. BATCH (default 5000) sets the
# large batch; IDLE_S (default 10) how long the idle manager is watched;
# ADD_ROUNDS (default 5) how often the 100-link add runs beside each list
# (its figure is about a tenth of a second, so one run is mostly noise);
# PARTS (default "1 2 3 4 5") which measurements run.
set -euo pipefail

BUILD_DIR=${1:-build}
SCALE=$(realpath "$BUILD_DIR/bench/list_scale")
BATCH=${BATCH:-5000}
SMALL_BATCH=$((BATCH / 5))
IDLE_S=${IDLE_S:-10}
PARTS=${PARTS:-1 2 3 4 5}

for tool in /usr/sbin/nginx aria2c python3 /usr/bin/time "$SCALE"; do
    command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/loopback_nginx.sh"
WORK=$(mktemp -d /tmp/kesto-scale.XXXXXX)
cleanup() {
    stop_nginx
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/www/slow"

echo "creating $BATCH files of 16 KiB in $WORK/www ..."
python3 - "$WORK/www" "$BATCH" << 'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for n in range(1, count + 1):
    with open(os.path.join(root, "f%05d.bin" % n), "wb") as f:
        f.write(os.urandom(16384))
with open(os.path.join(root, "slow", "big.bin"), "wb") as f:
    f.write(os.urandom(4 << 20))
PY

start_nginx "$WORK" 65536 f00001.bin

for n in $(seq 1 "$BATCH"); do printf "%s/f%05d.bin\n" "$BASE" "$n"; done > "$WORK/list-$BATCH.txt"
head -n "$SMALL_BATCH" "$WORK/list-$BATCH.txt" > "$WORK/list-$SMALL_BATCH.txt"

ratio() { echo "scale=3; $1 / $2" | bc -l; }
# verdict VALUE OP LIMIT: "ok" or "MISSED"
verdict() { if (( $(echo "$1 $2 $3" | bc -l) )); then echo ok; else echo MISSED; fi; }

# value KEY LOG: the number after KEY in a list_scale log.
value() { awk -v key="$1" '$1 == key {print $2}' "$2"; }

# files_match COUNT FOLDER: the first COUNT source files arrived byte for byte.
files_match() {
    python3 - "$WORK/www" "$2" "$1" << 'PY' || exit 1
import filecmp, os, sys
source, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for n in range(1, count + 1):
    name = "f%05d.bin" % n
    if not filecmp.cmp(os.path.join(source, name), os.path.join(folder, name), shallow=False):
        sys.exit("WRONG BYTES: " + os.path.join(folder, name))
PY
}

# timed NAME COMMAND...: runs it under GNU time; WALL[NAME] is its wall time.
declare -A WALL
timed() {
    local name=$1; shift
    /usr/bin/time -f "%e" -o "$WORK/$name.time" "$@" > "$WORK/$name.log" 2>&1 || {
        echo "$name failed:"; tail -5 "$WORK/$name.log"; exit 1; }
    WALL[$name]=$(cat "$WORK/$name.time")
}

if [[ " $PARTS " == *" 1 "* ]]; then
echo
echo "1. adding 100 links of 16 KiB to a list already holding finished items"
# The three list sizes take turns, round after round, so that a change in
# the machine's load falls on all of them; each figure is the median.
declare -A ADD ALL
for round in $(seq 1 "${ADD_ROUNDS:-5}"); do
    for preload in 0 10000 100000; do
        rm -rf "$WORK/run"
        timed "add-$preload" "$SCALE" add "$BASE" "$WORK/run" "$preload" 100
        files_match 100 "$WORK/run/out"
        ALL[$preload]+="$(value add_s "$WORK/add-$preload.log") "
    done
done
for preload in 0 10000 100000; do
    read -r -a runs <<< "$(tr ' ' '\n' <<< "${ALL[$preload]}" | sed '/^$/d' | sort -g | tr '\n' ' ')"
    ADD[$preload]=${runs[$(( ${#runs[@]} / 2 ))]}
    printf "  %6d listed: %7.3f s   (median of %d: %s to %s)\n" "$preload" "${ADD[$preload]}" \
        "${#runs[@]}" "${runs[0]}" "${runs[-1]}"
done
r10=$(ratio "${ADD[10000]}" "${ADD[0]}")
r100=$(ratio "${ADD[100000]}" "${ADD[0]}")
echo "  10,000 / empty:  $r10"
echo "  100,000 / empty: $r100   (target <= 1.5: $(verdict "$r100" "<=" 1.5))"
fi

if [[ " $PARTS " == *" 2 "* ]]; then
echo
echo "2. batches of 16 KiB links, 3 at a time (whole process, wall)"
for count in "$SMALL_BATCH" "$BATCH"; do
    rm -rf "$WORK/run"
    timed "kesto-$count" "$SCALE" batch "$WORK/list-$count.txt" "$WORK/run"
    files_match "$count" "$WORK/run"
    rm -rf "$WORK/run"; mkdir -p "$WORK/run"
    timed "aria2c-$count" aria2c -q -i "$WORK/list-$count.txt" -j3 -x8 -s8 -d "$WORK/run"
    files_match "$count" "$WORK/run"
    printf "  %5d links: kesto %7.2f s   aria2c %7.2f s   ratio %s\n" "$count" \
        "${WALL[kesto-$count]}" "${WALL[aria2c-$count]}" \
        "$(ratio "${WALL[kesto-$count]}" "${WALL[aria2c-$count]}")"
done
rb=$(ratio "${WALL[kesto-$BATCH]}" "${WALL[aria2c-$BATCH]}")
rg=$(ratio "${WALL[kesto-$BATCH]}" "${WALL[kesto-$SMALL_BATCH]}")
echo "  kesto/aria2c at $BATCH: $rb   (target <= 0.8: $(verdict "$rb" "<=" 0.8))"
echo "  kesto $BATCH / $SMALL_BATCH links: $rg   (target <= 5.5: $(verdict "$rg" "<=" 5.5))"
fi

if [[ " $PARTS " == *" 3 "* ]]; then
echo
echo "3. pauseAll + resumeAll, 100,000 items of which 1,000 queued or paused"
rm -rf "$WORK/run"
timed pause "$SCALE" pause "$BASE" "$WORK/run"
pr=$(value pause_resume_ms "$WORK/pause.log")
echo "  $pr ms   (target <= 100: $(verdict "$pr" "<=" 100))"
fi

if [[ " $PARTS " == *" 4 "* ]]; then
echo
echo "4. a manager holding 100,000 items"
rm -rf "$WORK/run"
timed idle "$SCALE" idle "$WORK/run" "$IDLE_S"
idle=$(value idle_cpu_percent "$WORK/idle.log")
echo "  idle CPU over $IDLE_S s: $idle % of one core   (target <= 0.5: $(verdict "$idle" "<=" 0.5))"
echo "    of which the manager's own tick: $(value idle_tick_cpu_us "$WORK/idle.log") µs a second;" \
    "main thread $(value idle_main_thread_cpu_ms "$WORK/idle.log") ms in all"
rm -rf "$WORK/run"
timed save "$SCALE" save "$WORK/run"
save=$(value save_main_ms "$WORK/save.log")
echo "  main thread's share of a save: $save ms   (target <= 5: $(verdict "$save" "<=" 5))"
fi

if [[ " $PARTS " == *" 5 "* ]]; then
echo
echo "5. starting with 100,000 items listed"
rm -rf "$WORK/run"
timed load "$SCALE" load "$WORK/run"
load=$(value load_s "$WORK/load.log")
echo "  $load s   (target <= 1: $(verdict "$load" "<=" 1))"
echo "    the store reading the file again, on memory the first load gave back:" \
    "$(value load_store_s "$WORK/load.log") s;" \
    "CPU of all threads while starting: $(value load_cpu_s "$WORK/load.log") s"
fi

echo
echo "machine load while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
