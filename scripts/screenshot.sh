#!/usr/bin/env bash
# Runs the client under a private Xvfb display, saves a picture of one of its windows, then ends
# the client. Usage: screenshot.sh WHAT OUT.png   (WHAT: main)
# CLIENT names another program file to run (an installed one, say).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-main}
out=${2:-$repo/screenshots/$what.png}
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
bin=$repo/build/dev/bin

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
client=
cleanup() {
    [ -n "$client" ] && kill "$client" 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

case "$what" in
    main) title="Velmorand - Client" ;;
    *) echo "unknown window: $what" >&2; exit 2 ;;
esac

# Started from / so that the logo is found beside the program, as when started from a menu.
(cd / && exec "${CLIENT:-$bin/velmorand-client}") &
client=$!
window=
for _ in $(seq 200); do
    window=$(xwininfo -root -tree 2>/dev/null | awk -v t="\"$title\"" 'index($0, t) {print $1; exit}')
    [ -n "$window" ] && break
    sleep 0.1
done
if [ -z "$window" ]; then
    echo "the window \"$title\" did not appear" >&2
    exit 1
fi
sleep 1.5  # let the first frames paint
import -display "$display" -window "$window" "$out"
echo "screenshot saved: $out"
