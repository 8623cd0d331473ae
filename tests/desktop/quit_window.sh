#!/usr/bin/env bash
# Alt+F4 on the client's window at spread moments of its first half second, on a real X server
# with a window manager (openbox), while the channel's TLS opening runs against a server that
# takes the connection and never answers: over every round the client ends by itself (never by
# a signal), with status 0, within a few seconds of the close.
#   usage: quit_window.sh DESKTOP_CLIENT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
client=$(realpath "$1")
rounds=${QUIT_ROUNDS:-16}
# shellcheck source=session.sh
source "$here/session.sh"

start_display
start_window_manager

# Takes every connection and keeps it, answering nothing.
python3 -c '
import socket, sys
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(64)
print(server.getsockname()[1], flush=True)
held = []
while True:
    held.append(server.accept()[0])
' >"$work/silent.port" 2>"$work/silent.log" &
started+=($!)
wait_for 100 test -s "$work/silent.port" || fail "the silent server did not start"
at=127.0.0.1:$(cat "$work/silent.port")

unset DBUS_SESSION_BUS_ADDRESS
start_runtime_dir

for round in $(seq "$rounds"); do
    mkdir -p "$work/home-$round"
    (cd / && exec env HOME="$work/home-$round" QT_QPA_PLATFORM=xcb \
        "$client" "http://$at" "wss://$at/ws" >"$work/client.log" 2>&1) &
    pid=$!
    window=
    wait_for 150 eval 'window=$(xdotool search --onlyvisible --pid "$pid" --name "^Velmorand - Client$" 2>/dev/null | head -n 1); [ -n "$window" ]' ||
        fail "round $round: no window"
    # The moment of the close, spread over the opening's first half second.
    sleep "0.$(printf '%03d' $(((round * 500 / rounds + RANDOM % 40) % 1000)))"
    xdotool key --clearmodifiers alt+F4 2>/dev/null || true
    closed=$SECONDS
    status=0
    wait_for 50 eval '! [ -e /proc/$pid ] || grep -q "^State:[[:space:]]*Z" /proc/$pid/status' ||
        fail "round $round: the client still runs 5 s after Alt+F4"
    wait "$pid" || status=$?
    [ "$status" -lt 128 ] || fail "round $round: the client ended by signal $((status - 128))"
    [ "$status" -eq 0 ] || fail "round $round: the client ended with status $status"
    [ $((SECONDS - closed)) -le 5 ] || fail "round $round: the end took $((SECONDS - closed)) s"
done
echo "PASS: $rounds closes during the opening, none ended by a signal"
