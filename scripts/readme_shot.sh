#!/usr/bin/env bash
# Takes the README's picture: the real kesto in English under Xvfb with a
# window manager (xfwm4), a few downloads running from a slow loopback server,
# one waiting, one paused and two finished. Runs in a temporary HOME; nothing
# of the user's is touched.
#
#   [KESTO_PROGRAM=path/to/kesto] scripts/readme_shot.sh [OUT.png]
#
# KESTO_PROGRAM defaults to build/src/app/kesto (after the test command).
# OUT defaults to docs/mirelund.png.
set -euo pipefail
# The picture should show hosts and folders a reader knows as examples, not
# loopback addresses and a temporary folder. As root, the script runs again in
# a mount namespace of its own where a private hosts file points the example
# hosts at 127.0.0.1 and the temporary home is seen as /home/alex; nothing
# outside that namespace changes.
if [ "$(id -u)" = 0 ] && [ -z "${KESTO_SHOT_NS:-}" ] && command -v unshare >/dev/null; then
    KESTO_SHOT_NS=1 exec unshare --mount --propagation private "$0" "$@"
fi
shot_home=
if [ -n "${KESTO_SHOT_NS:-}" ]; then
    hosts=$(mktemp)
    printf '127.0.0.1 localhost\n127.0.0.1 files.example.org media.example.net\n' >"$hosts"
    mount --bind "$hosts" /etc/hosts
    mount -t tmpfs tmpfs /home
    shot_home=/home/alex
    mkdir -p "$shot_home"
    export SHOT_PORT=80
fi
# shellcheck source=xvfb_session.sh
. "$(dirname "$0")/xvfb_session.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
program=${KESTO_PROGRAM:-$root/build/src/app/kesto}
out=$(realpath -m "${1:-$root/docs/mirelund.png}")
[ -x "$program" ] || { echo "no program at $program (run scripts/test.sh first)" >&2; exit 1; }
for tool in Xvfb xfwm4 xdotool xprop xwininfo import python3 dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
mkdir -p "$(dirname "$out")"
xvfb_session kesto-readme
xvfb_home "$work"
if [ -n "$shot_home" ]; then
    mount --bind "$HOME" "$shot_home"
    export HOME=$shot_home XDG_DATA_HOME=$shot_home/.local/share
    export XDG_CONFIG_HOME=$shot_home/.config XDG_CACHE_HOME=$shot_home/.cache
fi
export LANG=en_US.UTF-8 LANGUAGE=en LC_ALL= LC_MESSAGES=
echo '{"onboarded": true}' >"$XDG_CONFIG_HOME/Kesto/defaults.json"

# Two finished files and a paused one, as a list saved earlier would hold
# them (dates are seconds since 2001).
downloads=$HOME/Downloads
head -c 2400000 /dev/urandom >"$downloads/annual-report-2026.pdf"
head -c 8600000 /dev/urandom >"$downloads/field-recordings.flac"
head -c 41000000 /dev/zero >"$downloads/.lecture-07-networks.mp4.kesto"
now=$(($(date +%s) - 978307200))
mkdir -p "$XDG_DATA_HOME/Kesto"
cat >"$XDG_DATA_HOME/Kesto/items.json" <<JSON
[{"id":"11111111-1111-4111-8111-111111111111","url":"http://files.example.org/annual-report-2026.pdf","fileName":"annual-report-2026.pdf","directory":"file://$downloads/","totalBytes":2400000,"acceptsRanges":true,"segments":[{"start":0,"end":2399999,"received":2400000}],"state":"completed","networkFailure":false,"headers":{},"createdAt":$((now - 7200)),"completedAt":$((now - 7150)),"category":"document"},
{"id":"22222222-2222-4222-8222-222222222222","url":"http://media.example.net/field-recordings.flac","fileName":"field-recordings.flac","directory":"file://$downloads/","totalBytes":8600000,"acceptsRanges":true,"segments":[{"start":0,"end":8599999,"received":8600000}],"state":"completed","networkFailure":false,"headers":{},"createdAt":$((now - 3600)),"completedAt":$((now - 3500)),"category":"audio"},
{"id":"33333333-3333-4333-8333-333333333333","url":"http://media.example.net/lecture-07-networks.mp4","fileName":"lecture-07-networks.mp4","directory":"file://$downloads/","totalBytes":96000000,"acceptsRanges":true,"segments":[{"start":0,"end":95999999,"received":41000000}],"state":"paused","networkFailure":false,"headers":{},"createdAt":$((now - 600)),"category":"video"}]
JSON

# A loopback server that sends each file slowly, in ranges on several
# connections, so the downloads run while the picture is taken (it stops
# after three minutes).
xvfb_slow_server 180 <<'EOF'
files = {  # name: size, bytes a second on each connection, content type
    "/holiday-photos.zip": (700_000_000, 300_000, "application/zip"),
    "/course-materials.tar.gz": (350_000_000, 160_000, "application/gzip"),
    "/podcast-episode-42.mp3": (64_000_000, 90_000, "audio/mpeg"),
    "/design-assets.zip": (120_000_000, 120_000, "application/zip"),
}
class Slow(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_HEAD(self):
        self.reply(False)
    def do_GET(self):
        self.reply(True)
    def reply(self, body):
        if self.path not in files:
            self.send_error(404)
            return
        size, rate, kind = files[self.path]
        first, last = 0, size - 1
        asked = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if asked:
            first = int(asked.group(1))
            last = min(int(asked.group(2) or last), last)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        else:
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", '"readme-1"')
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(last - first + 1))
        self.send_header("Connection", "close")
        self.end_headers()
        left = last - first + 1 if body else 0
        chunk = b"\0" * 16384
        try:
            while left > 0:
                part = chunk[:min(left, len(chunk))]
                self.wfile.write(part)
                left -= len(part)
                time.sleep(len(part) / rate)
        except OSError:
            pass
    def log_message(self, *args):
        pass
EOF

# The desktop: a window manager and a session bus for the program.
# The program starts once the window manager has announced itself, ten
# seconds at most.
setsid dbus-run-session -- bash -c '
    xfwm4 --compositor=off >"$1/xfwm4.log" 2>&1 &
    for _ in $(seq 1 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
        sleep 0.1
    done
    exec "$2"' _ "$work" "$program" >"$work/kesto.log" 2>&1 &
pids+=($!)
xvfb_wait_window '^Mirelund$' "$work/kesto.log"

# Newest first in the list: the last one added waits for a free place.
for name in podcast-episode-42.mp3 course-materials.tar.gz holiday-photos.zip design-assets.zip; do
    if [ -n "$shot_home" ]; then
        case $name in *.mp3) link=http://media.example.net/$name ;; *) link=http://files.example.org/$name ;; esac
    else
        link=http://127.0.0.1:$port/$name
    fi
    "$program" add "$link" >>"$work/add.log" 2>&1 ||
        { cat "$work/add.log" >&2; exit 1; }
done
# Qt makes a hidden helper window of the same title: the shown one is meant.
window=$(xdotool search --onlyvisible --name '^Mirelund$' | head -1)
xdotool windowsize "$window" 1330 780 windowmove "$window" 30 100
xdotool mousemove 1390 890
# The speed chart fills (it shows only when the dashboard is wide enough)
# and the times left settle while the downloads run.
sleep 60
# The running zip's details in the side panel.
xdotool mousemove --window "$window" 500 395 click 1
xdotool mousemove 1390 890
sleep 2
# The window with its frame: the client's place less the frame's extents.
eval "$(xwininfo -id "$window" | awk '/Absolute upper-left X/{print "x=" $4}
    /Absolute upper-left Y/{print "y=" $4} /^  Width/{print "w=" $2} /^  Height/{print "h=" $2}')"
read -r left right top bottom < <(xprop -id "$window" _NET_FRAME_EXTENTS | tr -dc '0-9 ,\n' | tr ',' ' ')
import -window root -crop "$((w + left + right))x$((h + top + bottom))+$((x - left))+$((y - top))" \
    +repage "$work/shot.png"
# Full colour (a palette of 256 dithers the dashboard's gradient), packed hard.
convert "$work/shot.png" -strip -define png:compression-level=9 -define png:compression-filter=5 "$out"
echo "picture in $out ($(stat -c %s "$out") bytes)"
