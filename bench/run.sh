#!/usr/bin/env bash
# Runs the benchmarks and prints a table of results.
#
#   bench/run.sh [RUNS]        RUNS: timed rounds (default 21), after one warm-up round
#
# Start-up: the client and the floor (a bare Qt Widgets window of the same size) are started in
# turn, RUNS times each, under a private Xvfb with no window manager; the order within a round
# alternates. Each start is timed from exec to its window mapped and painted, and its resident
# memory read after one idle second (see startwatch.cpp). The ratios compare medians taken in the
# same run, since this machine's speed changes from minute to minute.
#
# BUILD names another build tree (default build/dev); CLIENT another client program.
# SERVER=1 runs the dev server on 127.0.0.1:${SERVER_PORT:-8877} (the dev build's service) during
# the runs; without it the client starts with no service to reach, as on a machine offline.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$repo/build/dev}
runs=${1:-21}
client=${CLIENT:-$build/bin/velmorand-client}
floor=$build/bench/velmorand-bench-floor
watch=$build/bench/velmorand-bench-startwatch
for program in "$client" "$floor" "$watch"; do
    [ -x "$program" ] || { echo "missing $program: build the dev preset first" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb=
server=
cleanup() {
    if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# A plain black root (-br): an unpainted window is then one colour. -displayfd picks a free display.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -br 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=:$(head -n1 "$work/display")
export DISPLAY
# The client keeps files under HOME: give it an empty one, the same for both programs.
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=xcb
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset VELMORAND_DEBUG

if [ "${SERVER:-0}" = 1 ]; then
    port=${SERVER_PORT:-8877}
    "$build/bin/velmorand-devserver" --port "$port" >"$work/server.log" 2>&1 &
    server=$!
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
    kill -0 "$server" 2>/dev/null || { echo "the dev server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
fi

# One timed start; appends its key=value line to $work/NAME.
start() {
    local name=$1
    shift
    "$watch" --cwd / -- "$@" >>"$work/$name" 2>>"$work/stderr"
}

# The client's window size decides the floor's, so that both paint as many pixels.
start warmup "$client"
read -r width height < <(sed -n 's/.* width=\([0-9]*\) height=\([0-9]*\).*/\1 \2/p' "$work/warmup")
start warmup "$floor" "$width" "$height"
: >"$work/floor"
: >"$work/client"
for i in $(seq "$runs"); do
    if ((i % 2)); then
        start client "$client"
        start floor "$floor" "$width" "$height"
    else
        start floor "$floor" "$width" "$height"
        start client "$client"
    fi
done

# Column KEY of file NAME: "median min max" (numbers, as printed by startwatch).
stats() {
    sed -n "s/.*\\b$2=\\([0-9.]*\\).*/\\1/p" "$work/$1" | sort -n |
        awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                               printf "%s %s %s\n", m, v[1], v[NR]}'
}

row() {
    local label=$1 key=$2 scale=$3 unit=$4 goal=$5
    read -r fm fmin fmax < <(stats floor "$key")
    read -r cm cmin cmax < <(stats client "$key")
    awk -v l="$label" -v u="$unit" -v s="$scale" -v g="$goal" \
        -v fm="$fm" -v fa="$fmin" -v fb="$fmax" -v cm="$cm" -v ca="$cmin" -v cb="$cmax" 'BEGIN {
        printf "%-16s %8.1f %s [%6.1f-%6.1f]  %8.1f %s [%6.1f-%6.1f]  %5.2fx  %+6.1f %s  %s\n",
            l, fm / s, u, fa / s, fb / s, cm / s, u, ca / s, cb / s, cm / fm, (cm - fm) / s, u, g
    }'
}

echo "Start-up, $runs runs each, interleaved; window ${width}x${height}; dev server: ${SERVER:-0}; median [min-max]"
printf "%-16s %-27s  %-27s  %-6s  %-9s  %s\n" "" "floor" "client" "ratio" "diff" "goal"
row "exec to mapped" map_ms 1 ms ""
row "exec to painted" paint_ms 1 ms "<= 1.25x"
row "resident, idle" rss_kb 1024 MB "<= +15 MB"
row "  anonymous" anon_kb 1024 MB ""
row "  file-backed" file_kb 1024 MB ""
row "  shared memory" shmem_kb 1024 MB ""
