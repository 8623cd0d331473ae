#!/usr/bin/env bash
# The client under a real Wayland compositor, weston's headless backend, with
# QT_QPA_PLATFORM=wayland and no X display at all. Against the dev server (offering an update),
# with a private session bus where a recorder stands for the desktop's notification service,
# the window driver signs in with Enter, opens Options and the update window. Checks: the client
# runs on Wayland; the live channel connects; the sign-in succeeds; both windows open; the
# notification "Mise à jour disponible" is sent; a second start, with a launcher's activation
# token, hands over and ends with 0. With SHOT, saves the compositor's picture of
# the screen there (weston's screenshooter).
#   usage: wayland_run.sh CLIENT DEVSERVER UIDRIVER [SHOT.png]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
client=$(realpath "$1")
devserver=$(realpath "$2")
driver=$(realpath "$3")
shot=${4:-}
# shellcheck source=session.sh
source "$here/session.sh"

start_bus
/usr/bin/python3 "$here/notify_recorder.py" "$work/notes" >"$work/recorder.log" 2>&1 &
started+=($!)
wait_for 100 test -e "$work/notes.ready" || fail "the notification recorder did not start"
start_devserver --offer-version 9.9.9

start_runtime_dir
# For a picture: --debug lets weston-screenshooter ask for the screen, and pixman draws it (the
# headless backend draws nothing by default).
weston --backend=headless-backend.so --socket=velmorand-wl --width=1280 --height=800 \
    --idle-time=0 ${shot:+--debug --use-pixman} >"$work/weston.log" 2>&1 &
started+=($!)
wait_for 100 test -S "$XDG_RUNTIME_DIR/velmorand-wl" || fail "weston did not start"

mkdir -p "$work/home"
steps="wait-text=statusLbl:Profil: ,type=loginEntry:demo,type=passEntry:demo1234,enter=passEntry"
steps+=",wait-text=profileLbl:demo — ,gear,wait-window=optionsWindow,maj,wait-window=updateWindow"
steps+=",grab=updateWindow:$work/update.png"
# The headless backend has no seat (no keyboard, no pointer): Qt's Wayland text input then
# fails on the driver's Enter, which no desktop with a keyboard meets. Qt's compose input
# context stands in for it here.
(cd / && exec env -u DISPLAY HOME="$work/home" WAYLAND_DISPLAY=velmorand-wl \
    QT_QPA_PLATFORM=wayland QT_IM_MODULE=compose LD_PRELOAD="$driver" \
    VELMORAND_UIDRIVER_STEPS="$steps" \
    "$client" "$base_url" "$ws_url" >"$work/client.log" 2>&1) &
client_pid=$!
started+=("$client_pid")

wait_for 600 grep -q 'uidriver: done grab' "$work/client.log" ||
    fail "the client did not get through its windows: $(grep uidriver "$work/client.log" | tail -n 1)"
grep -q 'uidriver: platform wayland$' "$work/client.log" || fail "the client did not run on Wayland"
grep -q 'ws: connection 1 opened' "$work/devserver.log" || fail "the live channel did not connect"
grep -q 'uidriver: dialog' "$work/client.log" && fail "a dialog showed up"
wait_for 100 grep -q $'^velmorand-client\tMise à jour disponible\t' "$work/notes" 2>/dev/null ||
    fail "no notification \"Mise à jour disponible\""
[ -s "$work/update.png" ] || fail "no picture of the update window"

# A second start on Wayland, with the token a launcher passes, hands over to the running client
# and ends with 0 within a second (weston 10 has no xdg-activation: the token is passed on, the
# compositor cannot use it).
(cd / && exec env -u DISPLAY HOME="$work/home" WAYLAND_DISPLAY=velmorand-wl \
    QT_QPA_PLATFORM=wayland XDG_ACTIVATION_TOKEN=launcher-token-1 \
    "$client" "$base_url" "$ws_url" >"$work/second.log" 2>&1) &
second=$!
started+=("$second")
wait_for 10 eval '! kill -0 "$second" 2>/dev/null' || fail "the second start still runs after 1 s"
wait "$second" || fail "the second start ended with status $?"
kill -0 "$client_pid" || fail "the running client ended"
grep -q 'ws: connection 2 opened' "$work/devserver.log" && fail "the second start opened a channel"

if [ -n "$shot" ]; then
    # weston copies the screen at its next repaint, and an idle screen is not repainted: the
    # live channel's reconnection after a drop changes the status line a few times.
    (cd "$work" && WAYLAND_DISPLAY=velmorand-wl exec timeout 30 weston-screenshooter) \
        >"$work/shooter.log" 2>&1 &
    shooter=$!
    started+=("$shooter")
    curl -fsS -X POST "$base_url/dev/drop" >/dev/null
    wait "$shooter" || fail "weston-screenshooter failed"
    mv "$work"/wayland-screenshot*.png "$shot"
    echo "screenshot saved: $shot"
fi
kill "$client_pid"
echo "wayland: window, sign-in, live channel, Options, update window, notification and a second start: ok"
echo "1 passed, 0 failed"
