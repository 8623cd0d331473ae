#!/usr/bin/env bash
# One client per user, on a real X server with a window manager (openbox) and against the dev
# server, once with a private session bus and once without any bus (the lock in
# $XDG_RUNTIME_DIR). In each: a first client opens its window and its channel; another window
# takes the focus; a second start ends with status 0 within a second, opening no window and no
# channel and touching nothing in its home, and the window manager then shows the first
# client's window as the active one; --version and --help answer beside it; the first client is
# killed, and its leftovers (bus name, lock and socket files) do not keep the next start from
# opening its window, nor does a client that holds the claim but does not answer.
#   usage: single_instance.sh DESKTOP_CLIENT CLIENT DEVSERVER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
client=$(realpath "$1")
program=$(realpath "$2")
devserver=$(realpath "$3")
# shellcheck source=session.sh
source "$here/session.sh"

start_display
mkdir -p "$work/wmhome"
HOME="$work/wmhome" openbox --sm-disable >"$work/openbox.log" 2>&1 &
started+=($!)
wait_for 100 eval 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
    fail "openbox did not start"

start_bus
bus=$DBUS_SESSION_BUS_ADDRESS
unset DBUS_SESSION_BUS_ADDRESS
start_devserver
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"

running() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
client_windows() { xdotool search --onlyvisible --name '^Velmorand - Client$' 2>/dev/null || true; }
window_count() { client_windows | wc -l; }
channels_opened() { grep -c 'ws: connection [0-9]* opened' "$work/devserver.log" || true; }
active_window() { xdotool getactivewindow 2>/dev/null || true; }

# Starts the client NAME with the bus of the current mode, its own home and log; sets `pid`.
start_client() {
    local name=$1
    mkdir -p "$work/home-$name"
    (cd / && exec env "${bus_env[@]}" HOME="$work/home-$name" VELMORAND_DEBUG=1 \
        QT_QPA_PLATFORM=xcb "$client" "$base_url" "$ws_url" >"$work/$name.log" 2>&1) &
    pid=$!
    started+=("$pid")
}

# A first client NAME: its one window shows, it opens a channel and holds the claim of the mode.
open_first() {
    local name=$1 channels
    channels=$(channels_opened)
    start_client "$name"
    wait_for 150 eval '[ "$(window_count)" -eq 1 ]' || fail "$mode: $name opened no window"
    wait_for 150 eval '[ "$(channels_opened)" -gt "$channels" ]' ||
        fail "$mode: $name opened no channel"
    grep -q "instance: $owner_line" "$work/$name.log" || fail "$mode: $name does not hold the claim"
}

check_mode() {
    mode=$1
    case $mode in
        bus) bus_env=(DBUS_SESSION_BUS_ADDRESS="$bus") owner_line="this client owns the bus name" ;;
        lock) bus_env=(-u DBUS_SESSION_BUS_ADDRESS) owner_line="this client holds the runtime lock" ;;
    esac

    open_first "first-$mode"
    local first=$pid first_window
    first_window=$(client_windows)

    xmessage -name distractor -title distractor "autre fenêtre" >"$work/xmessage.log" 2>&1 &
    local other=$!
    started+=("$other")
    wait_for 100 eval '[ -n "$(active_window)" ] && [ "$(active_window)" != "$first_window" ]' ||
        fail "$mode: the other window did not take the focus"

    local channels
    channels=$(channels_opened)
    start_client "second-$mode"
    local second=$pid
    wait_for 10 eval '! running "$second"' || fail "$mode: the second start still runs after 1 s"
    wait "$second" || fail "$mode: the second start ended with status $?"
    grep -q 'instance: the running client was asked to come forward' "$work/second-$mode.log" ||
        fail "$mode: the second start did not ask the first"
    [ "$(window_count)" -eq 1 ] || fail "$mode: $(window_count) client windows"
    [ "$(channels_opened)" -eq "$channels" ] || fail "$mode: the second start opened a channel"
    [ -z "$(ls -A "$work/home-second-$mode")" ] || fail "$mode: the second start wrote in its home"
    wait_for 30 eval '[ "$(active_window)" = "$first_window" ]' ||
        fail "$mode: the first window is not the active one (active: $(active_window))"
    running "$first" || fail "$mode: the first client ended"

    env "${bus_env[@]}" "$program" --version | grep -q '^velmorand-client ' ||
        fail "$mode: --version beside a running client"
    env "${bus_env[@]}" "$program" --help | grep -q '^Utilisation' ||
        fail "$mode: --help beside a running client"

    { kill -KILL "$first" && wait "$first"; } 2>/dev/null || true
    if [ "$mode" = lock ]; then
        [ -S "$XDG_RUNTIME_DIR/fr.velmorand.client.socket" ] || fail "lock: no socket was left behind"
    fi
    open_first "after-kill-$mode"
    local stuck=$pid

    # A client that holds the claim but never answers (stopped) does not leave the next start
    # without a window of its own.
    kill -STOP "$stuck"
    channels=$(channels_opened)
    start_client "beside-stuck-$mode"
    local beside=$pid
    wait_for 50 eval '[ "$(window_count)" -eq 2 ]' ||
        fail "$mode: no window opened beside a client that does not answer"
    wait_for 100 eval '[ "$(channels_opened)" -gt "$channels" ]' ||
        fail "$mode: no channel opened beside a client that does not answer"
    kill -CONT "$stuck"

    kill "$stuck" "$beside" "$other"
    wait "$stuck" "$beside" "$other" 2>/dev/null || true
    wait_for 50 eval '[ "$(window_count)" -eq 0 ]' || fail "$mode: a client window remains"
    echo "$mode: second start handed over, window activated, leftovers of a killed client and" \
        "a stuck one ignored: ok"
}

check_mode bus
check_mode lock
echo "2 passed, 0 failed"
