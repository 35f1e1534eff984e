#!/usr/bin/env bash
# The real kesto program clearing finished items and switching the sidebar's
# filter as a user does it: on a private Xvfb display under a window manager
# (xfwm4), in a private D-Bus session, with a list of COUNT items of which
# seven in ten are finished, mixed through the list (two in ten paused, one
# failed). The mouse clicks the sidebar's "Finished" and then "All", and then
# the list's "Clear Finished".
#
#   bench/clear_window_bench.sh [BUILD_DIR]        (default: build)
#
# SIZES (default "10000 30000 100000") lists, RUNS (default 3) runs of each,
# each in a fresh session. SHOTS=FOLDER keeps there a screenshot of the
# screen after the switch to "Finished" and one after each clear.
# PROFILE=FILE records the main thread during each clear with perf (DWARF
# stacks) into FILE, the last run's kept.
#
# Figures per action, from the click until the main thread has been idle for
# half a second: its processor time (from its schedstat), the longest stretch
# in which it never went back to sleep in its event loop (its state sampled
# every millisecond: a stretch in which nothing is painted and nothing else
# answered, waits for a processor under load included), and when a
# `kesto status` started with the click got its answer. After the clear the
# program is quit and its list on disk must hold the unfinished items alone.
# Needs Xvfb, xfwm4, xdotool, xwininfo, import, python3 and dbus-run-session
# (scripts/install-deps.sh installs them).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SIZES=${SIZES:-10000 30000 100000}
RUNS=${RUNS:-3}
TARGET_MS=250

if [[ ${1:-} == --inside ]]; then
    # One run, inside the session test_session.sh made: DISPLAY, HOME, the
    # XDG folders and the session bus are private.
    APP=$2
    COUNT=$3
    SHOT=$4
    WORK=$KESTO_TEST_HOME/bench
    mkdir -p "$WORK" "$HOME/Downloads" "$XDG_CONFIG_HOME/Kesto" "$XDG_DATA_HOME/Kesto"
    app=
    # shellcheck disable=SC2317 # run by the trap
    finish() { [[ -n $app ]] && kill "$app" 2> /dev/null && wait "$app" 2> /dev/null; }
    trap finish EXIT
    echo '{"onboarded":true}' > "$XDG_CONFIG_HOME/Kesto/defaults.json"
    # Finished, paused and failed items in turn, of three kinds, oldest
    # first; nothing in the list reaches the network.
    python3 - "$XDG_DATA_HOME/Kesto/items.json" "$COUNT" "$HOME/Downloads" << 'PY'
import json, sys, time, uuid
path, count, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
created = time.time() - 978307200 - 86400 - count
kinds = (("zip", "application/zip", "archive"), ("mp4", "video/mp4", "video"),
         ("pdf", "application/pdf", "document"))
items = []
for n in range(count):
    ext, mime, category = kinds[n % 3]
    name = "file-%06d.%s" % (n, ext)
    item = {"id": str(uuid.uuid4()).upper(), "url": "http://127.0.0.1:9/f/" + name,
            "fileName": name, "directory": "file://" + folder + "/", "totalBytes": 16384,
            "acceptsRanges": True, "segments": [], "networkFailure": False, "headers": {},
            "createdAt": created + n, "mime": mime, "category": category}
    if n % 10 < 7:
        item["state"] = "completed"
        item["completedAt"] = created + n + 30
    elif n % 10 < 9:
        item["state"] = "paused"
    else:
        item["state"] = "failed"
        item["errorMessage"] = "The server did not answer."
    items.append(item)
with open(path, "w") as f:
    json.dump(items, f, separators=(",", ":"))
PY
    "$APP" > "$WORK/app.log" 2>&1 &
    app=$!
    window=
    for _ in $(seq 1 600); do
        window=$(xdotool search --onlyvisible --name '^Mirelund$' 2> /dev/null | head -1 || true)
        [[ -n $window ]] && break
        sleep 0.05
    done
    [[ -n $window ]] || { echo "no main window"; cat "$WORK/app.log"; exit 1; }
    # The places below are those of the window at this size (in its own
    # coordinates): the sidebar's "All" and "Finished", the list's "Clear
    # Finished" at the right of its header.
    xdotool windowsize --sync "$window" 1180 720 > /dev/null 2>&1 || true
    xdotool windowactivate --sync "$window" > /dev/null 2>&1 || true
    python3 - "$APP" "$app" "$window" "$SHOT" << 'PY' || exit 1
import os, subprocess, sys, threading, time

app, pid, window, shot = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
task = "/proc/%d/task/%d/" % (pid, pid)

def cpu():
    with open(task + "schedstat") as f:
        return int(f.read().split()[0]) / 1e6

def asleep():
    with open(task + "stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "S"

def settle(limit):
    # Idle: less than 2 ms of processor in half a second.
    end = time.monotonic() + limit
    last = cpu()
    while time.monotonic() < end:
        time.sleep(0.5)
        now = cpu()
        if now - last < 2:
            return
        last = now
    sys.exit("the program never went idle")

def act(what, x, y):
    settle(120)
    # Sampled on a thread of its own, so that starting the clients below
    # leaves no hole in the samples.
    samples = []
    stop = threading.Event()
    def sample():
        while not stop.is_set():
            samples.append((time.monotonic(), cpu(), asleep()))
            time.sleep(0.001)
    sampler = threading.Thread(target=sample)
    sampler.start()
    time.sleep(0.05)
    t0 = time.monotonic()
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"],
                   check=True)
    status = subprocess.Popen([app, "status"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    answered = None
    end = t0 + 180
    while time.monotonic() < end:
        if answered is None and status.poll() is not None:
            answered = time.monotonic() - t0
        tail = [s for s in samples[-600:] if s[0] > time.monotonic() - 0.5]
        if answered is not None and len(tail) > 50 and tail[-1][1] - tail[0][1] < 2:
            break
        time.sleep(0.01)
    stop.set()
    sampler.join()
    if answered is None:
        sys.exit(what + ": the program did not settle within 180 s")
    before = [s for s in samples if s[0] < t0]
    after = [s for s in samples if s[0] >= t0]
    c0 = before[-1][1]
    longest = 0.0
    since = None
    for t, c, idle in after:
        if idle:
            since = None
        elif since is None:
            since = t
        else:
            longest = max(longest, t - since)
    gaps = max(b[0] - a[0] for a, b in zip(after, after[1:]))
    print("%s cpu_ms %.1f held_ms %.1f status_ms %.0f status_rc %d sample_gap_ms %.1f" % (
        what, after[-1][1] - c0, longest * 1000, answered * 1000, status.returncode,
        gaps * 1000))

# What `kesto status` takes with the program idle, to set its answers after
# a click against: most of it is the client's own start.
settle(120)
t0 = time.monotonic()
subprocess.run([app, "status"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
               timeout=60)
print("idle status_ms %.0f" % ((time.monotonic() - t0) * 1000))
act("filter_done", 64, 157)
if shot:
    settle(120)
    subprocess.run(["import", "-window", "root", shot.replace(".png", "-finished.png")],
                   check=True, timeout=60)
act("filter_all", 47, 107)
profile = os.environ.get("PROFILE")
if profile:
    settle(120)
    perf = subprocess.Popen(["perf", "record", "-q", "-t", str(pid), "-F", "4000",
                             "--call-graph", "dwarf,32768", "-o", profile],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
act("clear", 823, 234)
if profile:
    perf.send_signal(2)
    perf.wait(timeout=120)
settle(120)
PY
    [[ -n $SHOT ]] && import -window root "$SHOT"
    # A fast wrong result is no result: the list on disk holds the unfinished
    # items alone.
    "$APP" quit > /dev/null 2>&1 || true
    for _ in $(seq 1 600); do
        kill -0 "$app" 2> /dev/null || break
        sleep 0.05
    done
    wait "$app" 2> /dev/null || true
    app=
    python3 - "$XDG_DATA_HOME/Kesto/items.json" "$COUNT" << 'PY'
import json, sys
items = json.load(open(sys.argv[1]))
left = int(sys.argv[2]) - (int(sys.argv[2]) // 10 * 7 + min(int(sys.argv[2]) % 10, 7))
done = sum(1 for item in items if item["state"] == "completed")
if len(items) != left or done:
    sys.exit("%d items on disk (%d finished), not %d unfinished" % (len(items), done, left))
print("on_disk %d" % len(items))
PY
    exit 0
fi

APP=$(realpath "${1:-build}")/src/app/kesto
for tool in Xvfb xfwm4 xdotool xwininfo import python3 dbus-run-session "$APP"; do
    command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -n ${SHOTS:-} ]] && mkdir -p "$SHOTS"
echo "clear_window_bench: the real kesto on Xvfb under xfwm4, private D-Bus session;" \
    "7 in 10 items finished; $RUNS runs of each size"
RESULT=$(mktemp /tmp/kesto-clear-window.XXXXXX)
trap 'rm -f "$RESULT"' EXIT
range() { sort -g | awk '{a[NR] = $1} END {printf "%s / %s / %s", a[1], a[int((NR + 1) / 2)], a[NR]}'; }
missed=0
for count in $SIZES; do
    lines=()
    for run in $(seq 1 "$RUNS"); do
        shot=
        [[ -n ${SHOTS:-} ]] && shot=$(realpath "$SHOTS")/clear-$count-$run.png
        # Into a file, not a pipe: a keyring the session started on demand
        # may outlive it with the pipe still open.
        "$ROOT/tests/support/test_session.sh" --display xvfb --window-manager --language en \
            --timeout 600 "$ROOT/bench/clear_window_bench.sh" --inside "$APP" "$count" "$shot" \
            > "$RESULT" 2> /dev/null || true
        out=$(cat "$RESULT")
        grep -q '^on_disk ' <<< "$out" || { echo "run $run of $count failed: $out" >&2; exit 1; }
        printf "  %d items, run %d (load %s):\n%s\n" "$count" "$run" \
            "$(cut -d' ' -f1 /proc/loadavg)" "    ${out//$'\n'/$'\n'    }"
        lines+=("$out")
    done
    all=$(printf "%s\n" "${lines[@]}")
    for what in filter_done filter_all clear idle; do
        for figure in cpu_ms held_ms status_ms; do
            [[ $what == idle && $figure != status_ms ]] && continue
            values=$(awk -v w="$what" -v f="$figure" '$1 == w { for (i = 2; i < NF; i += 2) if ($i == f) print $(i + 1) }' <<< "$all")
            printf "  %6d items  %-11s %-9s min / median / max %s\n" "$count" "$what" "$figure" \
                "$(range <<< "$values")"
            if [[ $count == 100000 && $figure != status_ms ]]; then
                worst=$(sort -g <<< "$values" | tail -1)
                awk -v v="$worst" -v t="$TARGET_MS" 'BEGIN { exit !(v > t) }' && missed=1
            fi
        done
    done
done
((missed)) && echo "  100,000 items: over the target of $TARGET_MS ms of the main thread"
echo "machine load while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
