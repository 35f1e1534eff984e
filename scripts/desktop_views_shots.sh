#!/usr/bin/env bash
# Starts the real kesto under Xvfb (no window manager, no compositor) in a
# private D-Bus session with the tests' desktop stand-ins and a fixed list: a
# finished PDF, a paused video with 3 MB of 10 in, and a paused disc image
# limited to 1 MB/s. Takes pictures for a person to look at:
#   item-menu      the finished download's menu, its trash entry in red
#   speed-menu     the disc image's speed submenu, one check mark on 1 MB/s
#   preview-error  the video's preview failing, with a play button beside it
#   drop-panel     the drop panel moved over the window: round, no black square
#   guide          the first-run guide after Escape and "Add to Chrome"
# and prints what a picture cannot show: the drop panel's window shape and the
# clipboard notification's buttons as the notification server received them.
# Runs in a temporary HOME; nothing of the user's is touched.
#
#   scripts/desktop_views_shots.sh [OUT_FOLDER] [vi|en]
set -euo pipefail
# shellcheck source=xvfb_session.sh
. "$(dirname "$0")/xvfb_session.sh"
shots_start "${1:-}" "${2:-}" Xvfb xdotool xwininfo xclip import dbus-run-session
xvfb_session kesto-views

# One run of the program in its own HOME and bus; $1 names the run, $2 is the
# defaults file's text. Leaves the main window's id in $window.
start() {
    local run=$work/$1
    xvfb_home "$run"
    export LANG=C.UTF-8 LANGUAGE=$lang LC_ALL= LC_MESSAGES=
    local downloads=$HOME/Downloads
    mkdir -p "$XDG_DATA_HOME/Kesto" "$XDG_CONFIG_HOME/google-chrome"
    head -c 120000 /dev/urandom >"$downloads/report.pdf"
    # Zeros: the player finds no media in them and says so.
    head -c 3000000 /dev/zero >"$downloads/.holiday-clip.mp4.kesto"
    head -c 2000000 /dev/zero >"$downloads/.disc-image.iso.kesto"
    local dir="file://$downloads/"
    cat >"$XDG_DATA_HOME/Kesto/items.json" <<JSON
[{"id":"11111111-1111-4111-8111-111111111111","url":"http://127.0.0.1:9/report.pdf","fileName":"report.pdf","directory":"$dir","totalBytes":120000,"acceptsRanges":true,"segments":[{"start":0,"end":119999,"received":120000}],"state":"completed","networkFailure":false,"headers":{},"createdAt":787000000,"completedAt":787000100,"category":"document"},
{"id":"22222222-2222-4222-8222-222222222222","url":"http://127.0.0.1:9/holiday-clip.mp4","fileName":"holiday-clip.mp4","directory":"$dir","totalBytes":10000000,"acceptsRanges":true,"segments":[{"start":0,"end":9999999,"received":3000000}],"state":"paused","networkFailure":false,"headers":{},"createdAt":787000200,"category":"video"},
{"id":"33333333-3333-4333-8333-333333333333","url":"http://127.0.0.1:9/disc-image.iso","fileName":"disc-image.iso","directory":"$dir","totalBytes":8000000,"acceptsRanges":true,"segments":[{"start":0,"end":7999999,"received":2000000}],"state":"paused","networkFailure":false,"headers":{},"createdAt":787000300,"category":"archive","speedLimitKBps":1024}]
JSON
    echo "$2" >"$XDG_CONFIG_HOME/Kesto/defaults.json"
    setsid timeout 300 dbus-run-session -- bash -c '
        /usr/bin/python3 "$1/tests/app_dbus/desktop_stand_ins.py" "$2/calls.jsonl" >"$2/stand-ins.log" 2>&1 &
        sleep 1
        exec "$3/src/app/kesto"' _ "$root" "$run" "$build" >"$run/kesto.log" 2>&1 &
    pids+=($!)
    xvfb_wait_window '^(Kesto|Mirelund)$' "$run/kesto.log"
    sleep 2
}
stop() {
    kill -- "-${pids[-1]}" 2>/dev/null || true
    wait "${pids[-1]}" 2>/dev/null || true
    unset 'pids[-1]'
}
# Places in the window (no window manager: it stands at the top left). The
# list shows the disc image, the video and the PDF, newest first.
row_iso=(560 310)
row_mp4=(560 390)
row_pdf=(560 505)

start list '{"onboarded": true, "dropBasket": true}'
panel=$(xdotool search --name '(Ô thả link nổi|drop box)' 2>/dev/null | head -1 || true)
if [ -n "$panel" ]; then
    xdotool windowmove "$panel" 560 575
    sleep 0.5
    echo "drop panel: $(xwininfo -shape -id "$panel" | grep -i 'window shape' | sed 's/^ *//')"
    import -window root -crop 200x160+500+540 "$out/drop-panel-$lang.png"
fi

xdotool mousemove "${row_pdf[@]}" click 3
sleep 1
import -window root "$out/item-menu-$lang.png"
xdotool key Escape
sleep 0.3

# The speed submenu is the fifth entry of a paused item's menu.
xdotool mousemove "${row_iso[@]}" click 3
sleep 0.8
xdotool mousemove 650 422
sleep 1.2
import -window root "$out/speed-menu-$lang.png"
xdotool key Escape key Escape
sleep 0.3

# The video row's hover tools: the second one previews.
xdotool mousemove "${row_mp4[@]}"
sleep 0.8
xdotool mousemove 733 409 click 1
sleep 4
xdotool mousemove 363 639
sleep 2.5
import -window root "$out/preview-error-$lang.png"

# A download link copied to the clipboard is offered in a notification.
printf 'http://127.0.0.1:9/setup-1.2.zip' | xclip -selection clipboard -i -loops 1 &
sleep 3
grep '"kesto.download"' "$work/list/calls.jsonl" | sed 's/^/notification: /' || echo "no clipboard notification"
stop

# The first-run guide on its browsers page: Escape leaves it open, and "Add to
# Chrome" copies the extension that lies beside the sources.
export KESTO_ONBOARD_STEP=1
start guide '{}'
guide=$(xdotool search --name '(Chào mừng|Welcome)' 2>/dev/null | head -1 || true)
if [ -n "$guide" ]; then
    xdotool windowfocus "$guide" 2>/dev/null || true
    sleep 0.3
    xdotool key Escape
    sleep 0.8
    xdotool mousemove 421 250 click 1
    sleep 2
    import -window root "$out/guide-$lang.png"
    echo "guide after Escape: $(xwininfo -id "$guide" | grep 'Map State' | sed 's/^ *//')"
fi
stop
echo "pictures in $out"
