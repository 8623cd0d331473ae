#!/usr/bin/env bash
# One client per user, on a real X server with a window manager (openbox) and against the dev
# server, once with a private session bus and once without any bus (the lock in
# $XDG_RUNTIME_DIR is taken either way). In each: a first client opens its window and its
# channel; another window takes the focus; a second start ends with status 0 within a second,
# opening no window and no channel and touching nothing in its home, and the window manager then
# shows the first client's window as the active one; --version and --help answer beside it; the
# first client is killed, and its leftovers (bus name, lock and socket files) do not keep the
# next start from opening its window; a start beside a stopped client ends with status 1 and
# the message that it does not answer, opening no client. Then: three starts at once, over
# several rounds, leave one window and one channel; a holder whose UI thread is busy for two
# seconds, before and after its window shows, still takes later starts; a start without the bus
# beside a client that has it, and the other way round, hands over; a bus that accepts
# connections and never answers leaves one client.
#   usage: single_instance.sh DESKTOP_CLIENT CLIENT DEVSERVER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
client=$(realpath "$1")
program=$(realpath "$2")
devserver=$(realpath "$3")
# shellcheck source=session.sh
source "$here/session.sh"

start_display
start_window_manager

start_bus
bus=$DBUS_SESSION_BUS_ADDRESS
unset DBUS_SESSION_BUS_ADDRESS
start_devserver
start_runtime_dir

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

# A later start NAME, with the bus of the current mode, hands over to the running client within
# TENTHS tenths of a second: status 0, and no window and no channel of its own.
expect_hand_over() {
    local name=$1 tenths=$2 channels
    channels=$(channels_opened)
    start_client "$name"
    local later=$pid
    wait_for "$tenths" eval '! running "$later"' ||
        fail "$mode: $name still runs after $((tenths / 10)) s"
    wait "$later" || fail "$mode: $name ended with status $?"
    grep -q 'instance: the running client was asked to come forward' "$work/$name.log" ||
        fail "$mode: $name did not ask the running client"
    [ "$(window_count)" -eq 1 ] || fail "$mode: $(window_count) client windows"
    [ "$(channels_opened)" -eq "$channels" ] || fail "$mode: $name opened a channel"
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

    expect_hand_over "second-$mode" 10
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

    # A client that holds the lock but never answers (stopped): the start says so and ends,
    # with a client neither of its own nor beside it.
    kill -STOP "$stuck"
    channels=$(channels_opened)
    start_client "beside-stuck-$mode"
    local beside=$pid
    local dialog=
    wait_for 100 eval 'dialog=$(xdotool search --onlyvisible --name "^Client d" 2>/dev/null | head -n 1); [ -n "$dialog" ]' ||
        fail "$mode: no message beside a client that does not answer"
    grep -q 'velmorand-client: Velmorand - Client est déjà ouvert, mais ne répond pas' \
        "$work/beside-stuck-$mode.log" || fail "$mode: the message is not on standard error"
    [ "$(window_count)" -eq 1 ] || fail "$mode: a client window opened beside a stopped one"
    xdotool windowactivate --sync "$dialog" key --clearmodifiers Return 2>/dev/null || true
    wait_for 50 eval '! running "$beside"' || fail "$mode: the start still runs after its message"
    local status=0
    wait "$beside" || status=$?
    [ "$status" -eq 1 ] || fail "$mode: the start beside a stopped client ended with $status"
    [ "$(channels_opened)" -eq "$channels" ] || fail "$mode: a channel opened beside a stopped client"
    kill -CONT "$stuck"

    kill "$stuck" "$other"
    wait "$stuck" "$other" 2>/dev/null || true
    wait_for 50 eval '[ "$(window_count)" -eq 0 ]' || fail "$mode: a client window remains"
    echo "$mode: second start handed over, window activated, leftovers of a killed client" \
        "ignored, a stopped one reported: ok"
}

# Ends the one client left (`pid` of the start whose window shows) and waits for its window to go.
end_client() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    wait_for 50 eval '[ "$(window_count)" -eq 0 ]' || fail "$2: a client window remains"
}

# Three starts within a few milliseconds: one window, one channel, the two others end with 0.
check_three_at_once() {
    mode=bus bus_env=(DBUS_SESSION_BUS_ADDRESS="$bus")
    local round name channels pids client_pid
    for round in 1 2 3; do
        channels=$(channels_opened)
        pids=()
        for name in a b c; do
            start_client "three-$round-$name"
            pids+=("$pid")
        done
        wait_for 150 eval '[ "$(window_count)" -eq 1 ]' || fail "three, round $round: no window"
        local ended=0 survivor=
        for client_pid in "${pids[@]}"; do
            if wait_for 50 eval '! running "$client_pid"'; then
                wait "$client_pid" || fail "three, round $round: a start ended with status $?"
                ended=$((ended + 1))
            else
                survivor=$client_pid
            fi
        done
        [ "$ended" -eq 2 ] || fail "three, round $round: $((3 - ended)) clients run"
        [ "$(window_count)" -eq 1 ] || fail "three, round $round: $(window_count) windows"
        wait_for 150 eval '[ "$(channels_opened)" -gt "$channels" ]' ||
            fail "three, round $round: no channel"
        [ "$(channels_opened)" -eq $((channels + 1)) ] ||
            fail "three, round $round: $(($(channels_opened) - channels)) channels"
        end_client "$survivor" "three, round $round"
    done
    echo "three starts at once, 3 rounds: one window and one channel each: ok"
}

# A start that comes while the holder's UI thread is busy (before its window shows, then after)
# is taken at once, and the window comes forward once the thread is free.
check_busy_holder() {
    mode=busy bus_env=(DBUS_SESSION_BUS_ADDRESS="$bus")
    mkdir -p "$work/home-busy"
    (cd / && exec env "${bus_env[@]}" HOME="$work/home-busy" VELMORAND_DEBUG=1 QT_QPA_PLATFORM=xcb \
        DESKTOP_CLIENT_BUSY_BEFORE_MS=2000 DESKTOP_CLIENT_BUSY_AFTER_MS=2000 \
        "$client" "$base_url" "$ws_url" >"$work/busy.log" 2>&1) &
    local holder=$!
    started+=("$holder")
    local phase
    for phase in 1 2; do
        wait_for 150 eval '[ "$(grep -c "UI thread busy" "$work/busy.log")" -ge "$phase" ]' ||
            fail "busy: the holder's UI thread was not held up ($phase)"
        start_client "busy-later-$phase"
        local later=$pid
        wait_for 10 eval '! running "$later"' ||
            fail "busy: a start beside a busy holder still runs after 1 s ($phase)"
        wait "$later" || fail "busy: a start beside a busy holder ended with status $? ($phase)"
        [ "$(window_count)" -le 1 ] || fail "busy: $(window_count) client windows ($phase)"
        wait_for 100 eval '[ "$(grep -c "main window brought forward" "$work/busy.log")" -ge "$phase" ]' ||
            fail "busy: the holder did not bring its window forward ($phase)"
    done
    [ "$(window_count)" -eq 1 ] || fail "busy: $(window_count) client windows"
    end_client "$holder" busy
    echo "a busy holder took the starts before and after its window showed: ok"
}

# A start without the bus beside a client that has it, and the other way round.
check_mixed() {
    local first_env second_env
    for first_env in with without; do
        mode=mixed-$first_env
        if [ "$first_env" = with ]; then
            bus_env=(DBUS_SESSION_BUS_ADDRESS="$bus") owner_line="this client owns the bus name"
            second_env=(-u DBUS_SESSION_BUS_ADDRESS)
        else
            bus_env=(-u DBUS_SESSION_BUS_ADDRESS) owner_line="this client holds the runtime lock"
            second_env=(DBUS_SESSION_BUS_ADDRESS="$bus")
        fi
        open_first "first-$mode"
        local first=$pid
        bus_env=("${second_env[@]}")
        expect_hand_over "second-$mode" 10
        end_client "$first" "$mode"
    done
    echo "a start without the bus beside a client with it, and the other way round: ok"
}

# A session bus that accepts connections and never answers: each start gives up on it after
# its handshake's two seconds, and the two clients meet on the lock alone.
check_silent_bus() {
    local silent=$work/silent-bus
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(16)
held = []
while True:
    held.append(s.accept()[0])
' "$silent" >"$work/silent-bus.log" 2>&1 &
    started+=($!)
    wait_for 50 test -S "$silent" || fail "silent bus: the listener did not start"
    mode=silent-bus bus_env=(DBUS_SESSION_BUS_ADDRESS="unix:path=$silent")
    owner_line="this client holds the runtime lock"
    open_first "first-$mode"
    local first=$pid
    grep -q 'instance: the session bus does not answer' "$work/first-$mode.log" ||
        fail "$mode: the first client did not give up on the bus"
    expect_hand_over "second-$mode" 50
    end_client "$first" "$mode"
    echo "a bus that never answers: one client: ok"
}

check_mode bus
check_mode lock
check_three_at_once
check_busy_holder
check_mixed
check_silent_bus
echo "6 passed, 0 failed"
