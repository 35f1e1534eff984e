#!/usr/bin/env bash
# Starts the real kesto under Xvfb with a tray (trayer) and a slow loopback
# download, and takes pictures for a person to look at: the window with each
# menu of its menu bar open, and the tray icon's tooltip. Runs in a temporary
# HOME; nothing of the user's is touched.
#
#   [LANG=vi_VN.UTF-8] scripts/desktop_shots.sh [OUT_FOLDER] [vi|en]
#
# The interface language is the second argument; figures and dates follow
# LANG (C.UTF-8 when unset), so the pictures can show a user's own locale.
set -euo pipefail
# shellcheck source=xvfb_session.sh
. "$(dirname "$0")/xvfb_session.sh"
shots_start "${1:-}" "${2:-}" Xvfb trayer xdotool import python3
xvfb_session kesto-shots

xvfb_home "$work"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus KESTO_TEST=1
export LANG=${LANG:-C.UTF-8} LANGUAGE=$lang LC_ALL= LC_MESSAGES=
# The first-run guide is window-modal and would keep the menus shut.
echo '{"onboarded": true}' >"$XDG_CONFIG_HOME/Kesto/defaults.json"

# A loopback server that sends a large file slowly, so that a download runs
# while the pictures are taken (it stops after two minutes at most).
xvfb_slow_server 120 <<'EOF'
size = 200 * 1024 * 1024
class Slow(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = b"\0" * 16384
        try:
            for _ in range(size // len(chunk)):
                self.wfile.write(chunk)
                time.sleep(0.05)
        except OSError:
            pass
    def log_message(self, *args):
        pass
EOF

# A tray at the bottom right for the status icon (XEmbed).
trayer --edge bottom --align right --widthtype pixel --width 120 --height 32 \
    --transparent false --tint 0x303030 >"$work/trayer.log" 2>&1 &
pids+=($!)
sleep 1

"$build/src/app/kesto" >"$work/kesto.log" 2>&1 &
pids+=($!)
xvfb_wait_window '^Mirelund$' "$work/kesto.log"
"$build/src/app/kesto" add "http://127.0.0.1:$(cat "$work/port")/holiday-photos.zip" \
    >"$work/add.log" 2>&1 || { cat "$work/add.log" >&2; exit 1; }
sleep 3

# The window with each menu of the menu bar open in turn: a click on the
# first title, then the right arrow moves to the next menu.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + 20)) $((Y + 10)) click 1
for name in file download help; do
    sleep 1
    import -window root "$out/window-menu-$name-$lang.png"
    xdotool key Right
done
xdotool key Escape key Escape
xdotool mousemove $((X + 600)) $((Y + 400))
sleep 0.5

# The tray icon's tooltip: hover the icon inside trayer.
xdotool mousemove 1384 884
sleep 0.3
xdotool mousemove 1385 885
sleep 2.5
import -window root "$out/tray-tooltip-$lang.png"
echo "pictures in $out"
