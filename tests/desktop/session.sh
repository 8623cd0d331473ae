# Sourced by the desktop tests: the shell tests' helpers, a private D-Bus session bus, a private
# Xvfb, and the dev server on a free port.
work_name=desktop
# shellcheck source=../support/scripttest.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/scripttest.sh"
# shellcheck source=../support/sessionbus.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/sessionbus.sh"

# A runtime directory of the test's own, exported as XDG_RUNTIME_DIR: the client takes its per-user
# lock there, so it neither hands its start to a client already running (the user's, or another
# test's) nor takes theirs.
start_runtime_dir() {
    export XDG_RUNTIME_DIR=$work/runtime
    mkdir -m 0700 "$XDG_RUNTIME_DIR"
}

# A private Xvfb, exported as DISPLAY.
start_display() {
    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
    started+=($!)
    wait_for 100 test -s "$work/display" || fail "Xvfb did not start"
    DISPLAY=:$(cat "$work/display")
    export DISPLAY
}

# openbox on that display, so that windows are managed (activated, closed with Alt+F4) as on a
# desktop.
start_window_manager() {
    mkdir -p "$work/wmhome"
    HOME="$work/wmhome" openbox --sm-disable >"$work/openbox.log" 2>&1 &
    started+=($!)
    wait_for 100 eval 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
        fail "openbox did not start"
}

# The dev server on a port the system picks; sets base_url and ws_url.
start_devserver() {
    "$devserver" --port 0 "$@" >"$work/devserver.log" 2>&1 &
    started+=($!)
    wait_for 300 grep -q 'listening on' "$work/devserver.log" || fail "the dev server did not start"
    base_url=$(sed -n 's/^devserver: listening on //p' "$work/devserver.log")
    ws_url="ws://${base_url#http://}/ws"
}
