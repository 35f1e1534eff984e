# Sourced by the picture scripts: a work folder removed at exit, a list of
# background processes ($pids, each killed with its process group) ended at
# exit, and a private Xvfb display exported as DISPLAY once it answers.
#   xvfb_session PREFIX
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
