#!/usr/bin/env bash
# Kesto's engine side by side with aria2c and curl on one loopback nginx.
# Kesto downloads through its download manager (probe, schedule, item
# downloader), as the application does.
#
#   bench/compare.sh [BUILD_DIR]        (default: build)
#
# Starts nginx on 127.0.0.1 with a private configuration, creates the files,
# runs every tool on the same URLs and prints wall time, CPU seconds and peak
# memory of each, and Kesto's ratios to aria2c. Needs nginx, aria2c, curl and
# GNU time. Sizes can be lowered for a quick look: THROTTLED_MIB, FULL_MIB,
# LIMIT_MIB (default 512, 1024, 44); REPEAT (default 3) sets how often the
# throttled case runs, as its result varies most with the machine's load.
set -euo pipefail

BUILD_DIR=${1:-build}
FETCH=$(realpath "$BUILD_DIR/bench/fetch_bench")
THROTTLED_MIB=${THROTTLED_MIB:-512}
FULL_MIB=${FULL_MIB:-1024}
LIMIT_MIB=${LIMIT_MIB:-44}
REPEAT=${REPEAT:-3}
CONNECTIONS=8

for tool in /usr/sbin/nginx aria2c curl python3 /usr/bin/time "$FETCH"; do
    command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/loopback_nginx.sh"
WORK=$(mktemp -d /tmp/kesto-bench.XXXXXX)
cleanup() {
    stop_nginx
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/www/slow" "$WORK/out"

echo "creating files in $WORK/www ..."
head -c $((THROTTLED_MIB << 20)) /dev/urandom > "$WORK/www/slow/throttled.bin"
head -c $((FULL_MIB << 20)) /dev/urandom > "$WORK/www/full.bin"
head -c $((LIMIT_MIB << 20)) /dev/urandom > "$WORK/www/limited.bin"

start_nginx "$WORK" 20000000 limited.bin

# measure NAME FILE -- COMMAND...: runs the command, checks the file and
# prints "NAME wall cpu peak_kb".
declare -A WALL CPU RSS
measure() {
    local name=$1 expect=$2; shift 3
    rm -rf "$WORK/out"; mkdir -p "$WORK/out"
    /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.txt" "$@" > "$WORK/$name.log" 2>&1 || {
        echo "$name failed:"; tail -5 "$WORK/$name.log"; return 1; }
    read -r wall user sys peak < "$WORK/time.txt"
    local got
    got=$(sha256sum "$WORK/out/"* | awk '{print $1}' | head -1)
    if [[ "$got" != "$(sha256sum "$expect" | awk '{print $1}')" ]]; then
        echo "$name: WRONG BYTES"; return 1
    fi
    WALL[$name]=$wall
    CPU[$name]=$(echo "$user + $sys" | bc -l)
    RSS[$name]=$peak
    printf "  %-22s wall %7.2f s   cpu %6.2f s   peak %7d KiB\n" "$name" "$wall" "${CPU[$name]}" "$peak"
}

ratio() { echo "scale=3; $1 / $2" | bc -l; }
median() { printf "%s\n" "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

URL_SLOW="$BASE/slow/throttled.bin"
URL_FULL="$BASE/full.bin"
URL_LIMIT="$BASE/limited.bin"

echo
echo "1. $THROTTLED_MIB MiB, nginx limit_rate 20 MB/s per connection, $CONNECTIONS connections"
echo "   (kesto and aria2c alternate $REPEAT times; the ratio uses the medians)"
kesto_runs=(); aria_runs=()
for run in $(seq 1 "$REPEAT"); do
    measure kesto-throttled "$WORK/www/slow/throttled.bin" -- "$FETCH" "$URL_SLOW" --dir "$WORK/out" \
        --connections $CONNECTIONS
    kesto_runs+=("${WALL[kesto-throttled]}")
    measure aria2c-throttled "$WORK/www/slow/throttled.bin" -- aria2c -q -x$CONNECTIONS -s$CONNECTIONS \
        --file-allocation=none -d "$WORK/out" -o throttled.bin "$URL_SLOW"
    aria_runs+=("${WALL[aria2c-throttled]}")
done
measure curl-throttled "$WORK/www/slow/throttled.bin" -- curl -s -o "$WORK/out/throttled.bin" "$URL_SLOW"
kesto_median=$(median "${kesto_runs[@]}")
aria_median=$(median "${aria_runs[@]}")
echo "  median wall: kesto $kesto_median s, aria2c $aria_median s"
echo "  time kesto/aria2c: $(ratio "$kesto_median" "$aria_median")   (target <= 0.95)"

echo
echo "2. $FULL_MIB MiB unthrottled, $CONNECTIONS connections"
measure kesto-full "$WORK/www/full.bin" -- "$FETCH" "$URL_FULL" --dir "$WORK/out" \
    --connections $CONNECTIONS
measure aria2c-full "$WORK/www/full.bin" -- aria2c -q -x$CONNECTIONS -s$CONNECTIONS \
    --file-allocation=none -d "$WORK/out" -o full.bin "$URL_FULL"
measure curl-full "$WORK/www/full.bin" -- curl -s -o "$WORK/out/full.bin" "$URL_FULL"
echo "  wall kesto/aria2c: $(ratio "${WALL[kesto-full]}" "${WALL[aria2c-full]}")   (target <= 1)"
echo "  cpu  kesto/aria2c: $(ratio "${CPU[kesto-full]}" "${CPU[aria2c-full]}")   (target <= 1)"
echo "  peak kesto/aria2c: $(ratio "${RSS[kesto-full]}" "${RSS[aria2c-full]}")   (target <= 1)"
echo "  wall kesto/curl:   $(ratio "${WALL[kesto-full]}" "${WALL[curl-full]}")"

echo
echo "3. global limit 2 MiB/s (2048 KB/s), $LIMIT_MIB MiB"
measure kesto-limited "$WORK/www/limited.bin" -- "$FETCH" "$URL_LIMIT" --dir "$WORK/out" \
    --connections $CONNECTIONS --limit-kbps 2048 --window 1
rate=$(awk '/window_rate_Bps/ {print $2}' "$WORK/kesto-limited.log")
window=$(awk '/window_rate_Bps/ {print $4}' "$WORK/kesto-limited.log")
echo "  held $rate B/s over $window s: $(ratio "$rate" 2097152) of the limit   (target 0.95 .. 1.05)"
