#!/usr/bin/env bash
# Runs the benchmarks and prints a table of results for each.
#
#   bench/run.sh [RUNS]        RUNS: timed rounds of the start-up benchmark (default 21)
#
# About 11 minutes on 2 cores (start-up 2, update 5, channel 2, flood 1, fleet 1), after building what is
# missing: the `bench` preset (build/bench: the dev settings, optimised) and the `bench-tls` preset
# (build/bench-tls: the release preset's flags with wss:// and https:// to the loopback and a
# throw-away key). NO_BUILD=1 skips the build step.
#
# BENCH chooses among "startup update channel flood fleet" (default: all five).
# BUILD names the build tree (default build/bench); TLS_BUILD the release-like one (default
# build/bench-tls; its client is left out when missing); CLIENT another client program.
# BEFORE_CLIENT and BEFORE_TLS_CLIENT add another tree's two clients to the start-up rounds (a
# change's before and after in one run).
#
# Start-up: the floor (a bare Qt Widgets window of the same size), the client of build/bench
# (ws://) and the release-like client (wss://) are started in turn, RUNS times each, under a
# private Xvfb with no window manager; the order within a round turns from round to round. Each
# start is timed from exec to its window mapped and painted, with the CPU time its threads had
# used by then (less disturbed by a busy machine than the times), and its memory read after one
# idle second (see startwatch.cpp), with the TLS backend's share. PLOT (default bench/startup.svg)
# receives the time to a painted window per round as an SVG. SERVER=1 runs the dev server on
# 127.0.0.1:${SERVER_PORT:-8877} during these runs.
# Stored session: the client of build/bench also starts with a session stored as a sign-in leaves
# it where a Secret Service runs (session.json with the profile, the tokens in a gnome-keyring-daemon
# on a private session bus, unlocked with a throw-away password); BEFORE_CLIENT, when set, names an
# earlier client program started in the same rounds, on the same bus, with the same session in a
# plain session.json, as earlier clients kept it (besides its start without a session).
#
# Update (UPDATE_RUNS rounds, default 5): a package of UPDATE_MIB MiB (default 512) served by the
# fake service on 127.0.0.1 (updatebench.cpp), fetched by the client (metadata, then
# DownloadVerified, as the update window does) and by `curl -o`, `sha256sum` and `gpg --verify`
# one after the other. UPDATE_BEFORE names another build's velmorand-bench-update (an earlier
# commit's), timed in the same rounds for a before/after comparison. Then the client's peak
# resident memory for a 128 MiB and a 1 GiB package.
#
# Channel (CHANNEL_RUNS rounds, default 7): 100,000 messages of 200 bytes pushed by the fake
# service, and by a server writing ready-made frames, received by the program's client and by a
# bare QWebSocket (channelbench.cpp); figures only, no goal. Then the idle part (BENCH=idle runs
# it alone): the CPU time and the wake-ups (context switches of all its threads, from
# /proc/PID/task/*/status) of a connected, quiet client over IDLE_SECONDS (default 60): the
# channel client alone, and the whole program under Xvfb with the dev server on 127.0.0.1:8877
# (the build's channel URL), when that port is free.
#
# Flood and fleet: see bench_flood and bench_fleet below.
#
# Each benchmark ends with the load average at its start and at its end: the other work on the
# machine, which stretches every time measured.
#
# The ratios compare medians taken in the same run, since this machine's speed changes from
# minute to minute.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# Absolute paths: the start-up runs start programs from "/".
build=$(realpath -m "${BUILD:-$repo/build/bench}")
tls_build=$(realpath -m "${TLS_BUILD:-$repo/build/bench-tls}")
runs=${1:-21}
benches=${BENCH:-startup update channel flood fleet}
# The programs themselves, not the build trees' launchers (bin/velmorand-client), which add a shell.
client=$(realpath -m "${CLIENT:-$build/lib/velmorand-client/velmorand-client}")
before_client=${BEFORE_CLIENT:+$(realpath -m "$BEFORE_CLIENT")}
tls_client=$tls_build/lib/velmorand-client/velmorand-client
floor=$build/bench/velmorand-bench-floor
watch=$build/bench/velmorand-bench-startwatch
updatebench=$build/bench/velmorand-bench-update
channelbench=$build/bench/velmorand-bench-channel
floodbench=$build/bench/velmorand-bench-flood
fleetbench=$build/bench/velmorand-bench-fleet
devserver=$build/bin/velmorand-devserver
# The two preset builds are brought up to date first (NO_BUILD=1 skips it).
if [ "${NO_BUILD:-0}" != 1 ]; then
    for preset in bench bench-tls; do
        [ "$preset" = bench ] && [ -n "${BUILD:-}" ] && continue
        [ "$preset" = bench-tls ] && [ -n "${TLS_BUILD:-}" ] && continue
        [ -f "$repo/build/$preset/CMakeCache.txt" ] ||
            (cd "$repo" && cmake --preset "$preset" >/dev/null)
        (cd "$repo" && cmake --build --preset "$preset" >&2)
    done
fi
# Only what the chosen benchmarks run must be there.
needed=()
for b in $benches; do
    case $b in
    startup) needed+=("$client" "$floor" "$watch" "$devserver") ;;
    update) needed+=("$updatebench") ;;
    channel | idle) needed+=("$channelbench" "$client" "$devserver") ;;
    flood) needed+=("$floodbench") ;;
    fleet) needed+=("$fleetbench" "$devserver") ;;
    esac
done
for program in "${needed[@]}"; do
    [ -x "$program" ] || {
        echo "missing $program: cmake --preset bench && cmake --build --preset bench" >&2
        exit 1
    }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    if [ -n "${GNUPGHOME:-}" ]; then gpgconf --kill all 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
unset VELMORAND_DEBUG
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
# Each start claims the one-client lock in that runtime directory, never the desktop's session
# bus, where a client already running would take the start over.
unset DBUS_SESSION_BUS_ADDRESS

# Starts a background program, remembered for the clean-up; sets $started to its pid.
background() {
    "$@" &
    started=$!
    pids+=("$started")
}

# Waits for a line matching a pattern in a file; fails after SECONDS (default 60).
await() {
    local file=$1 pattern=$2 seconds=${3:-60}
    for _ in $(seq $((seconds * 20))); do
        grep -q "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "timed out waiting for '$pattern' in $file:" >&2
    cat "$file" >&2
    exit 1
}

# Column KEY of the key=value lines in file NAME: "median min max".
stats() {
    sed -n "s/.*\\b$2=\\(-\\?[0-9.]*\\).*/\\1/p" "$work/$1" | sort -n |
        awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                               printf "%s %s %s\n", m, v[1], v[NR]}'
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# CPU time (user + system) of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start_xvfb() {
    [ -n "${DISPLAY_STARTED:-}" ] && return
    # A plain black root (-br): an unpainted window is then one colour. -displayfd picks a free
    # display.
    background Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset -br 3>"$work/display" \
        >/dev/null 2>&1
    await "$work/display" . 10
    DISPLAY=:$(head -n1 "$work/display")
    export DISPLAY QT_QPA_PLATFORM=xcb
    DISPLAY_STARTED=1
}

# A session bus of its own with a gnome-keyring-daemon holding the tokens of a stored session, and
# two homes: $work/home-stored (the profile in session.json, the tokens in the keyring) and
# $work/home-plain (the whole session in session.json). Sets $keyring_bus; empty when
# gnome-keyring-daemon or secret-tool is missing.
keyring_bus=
start_keyring() {
    command -v gnome-keyring-daemon >/dev/null && command -v secret-tool >/dev/null || return 0
    local dir=$work/keyring
    mkdir -p "$dir" "$work/home-stored" "$work/home-plain" && mkdir -m 0700 "$dir/run"
    background dbus-daemon --config-file="$repo/tests/support/bare-bus.conf" --address="unix:dir=$dir" \
        --nofork --print-address=3 3>"$dir/address" 2>/dev/null
    await "$dir/address" . 10
    keyring_bus=$(head -n 1 "$dir/address")
    printf 'throw-away password' | HOME=$work/home-stored XDG_RUNTIME_DIR=$dir/run \
        DBUS_SESSION_BUS_ADDRESS=$keyring_bus \
        gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    started=$!
    pids+=("$started")
    local profile='{"login":"demo","role":"enseignant","etablissement":"Lycée","modules":null}'
    local tokens='"access_token":"bench-access","refresh_token":"bench-refresh"'
    local data=.local/share/velmorand-client
    mkdir -p "$work/home-stored/$data" "$work/home-plain/$data"
    printf '{"profile":%s,"token_store":"secret-service"}' "$profile" >"$work/home-stored/$data/session.json"
    printf '{%s,"profile":%s}' "$tokens" "$profile" >"$work/home-plain/$data/session.json"
    chmod 600 "$work/home-stored/$data/session.json" "$work/home-plain/$data/session.json"
    for _ in $(seq 100); do
        printf '{%s,"profile":null}' "$tokens" | DBUS_SESSION_BUS_ADDRESS=$keyring_bus \
            secret-tool store --label='Velmorand - Client : session' \
            xdg:schema fr.velmorand.client.Session \
            session-file "$work/home-stored/$data/session.json" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "the keyring did not take the stored session" >&2
    exit 1
}

# Starts a client in one of those homes, on the keyring's bus.
with_session() {
    local home=$1
    shift
    HOME=$work/home-$home XDG_RUNTIME_DIR=$work/keyring/run DBUS_SESSION_BUS_ADDRESS=$keyring_bus "$@"
}

bench_startup() {
    start_xvfb
    start_keyring
    if [ "${SERVER:-0}" = 1 ]; then
        background "$devserver" --port "${SERVER_PORT:-8877}" >"$work/server.log" 2>&1
        await "$work/server.log" "listening on" 10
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
    [ -x "$tls_client" ] && start warmup "$tls_client"
    start warmup "$floor" "$width" "$height"
    local programs=(floor client) names
    [ -x "$tls_client" ] && programs+=(tls)
    if [ -n "$keyring_bus" ]; then
        programs+=(stored)
        # The warm-up start also shows that the session is restored, its tokens left in the keyring.
        VELMORAND_DEBUG=1 with_session stored start warmup "$client"
        grep -q 'Session: restored from .* (tokens in the Secret Service)' "$work/stderr" || {
            echo "the stored session was not restored:" >&2
            cat "$work/stderr" >&2
            exit 1
        }
        if [ -n "$before_client" ]; then
            programs+=(before_stored)
            with_session plain start warmup "$before_client"
        fi
    fi
    # Another tree's clients (a change's before), interleaved in the same rounds.
    if [ -n "$before_client" ]; then
        start warmup "$before_client"
        programs+=(before)
    fi
    if [ -n "${BEFORE_TLS_CLIENT:-}" ]; then
        start warmup "$BEFORE_TLS_CLIENT"
        programs+=(before_tls)
    fi
    for name in "${programs[@]}"; do : >"$work/$name"; done
    one() {
        case $1 in
        floor) start floor "$floor" "$width" "$height" ;;
        client) start client "$client" ;;
        tls) start tls "$tls_client" ;;
        stored) with_session stored start stored "$client" ;;
        before_stored) with_session plain start before_stored "$before_client" ;;
        before) start before "$before_client" ;;
        before_tls) start before_tls "$BEFORE_TLS_CLIENT" ;;
        esac
    }
    # Each round starts every program once, the order turning by one place from round to round.
    for i in $(seq "$runs"); do
        names=("${programs[@]:i % ${#programs[@]}}" "${programs[@]:0:i % ${#programs[@]}}")
        for name in "${names[@]}"; do one "$name"; done
    done
    # Anonymous memory outside the TLS backend's own mappings.
    for name in "${programs[@]}"; do
        awk 'function kb(key, m) { if (!match($0, "(^| )" key "=[0-9]+")) return 0
                                    m = substr($0, RSTART, RLENGTH); sub(/.*=/, "", m); return m + 0 }
             { print $0 " other_anon_kb=" (kb("anon_kb") - kb("tls_anon_kb")) }' \
            "$work/$name" >"$work/$name.tmp" && mv "$work/$name.tmp" "$work/$name"
    done
    row() {
        local who=$1 label=$2 key=$3 scale=$4 unit=$5 goal=$6
        read -r fm fmin fmax < <(stats floor "$key")
        read -r cm cmin cmax < <(stats "$who" "$key")
        awk -v l="$label" -v u="$unit" -v s="$scale" -v g="$goal" \
            -v fm="$fm" -v fa="$fmin" -v fb="$fmax" -v cm="$cm" -v ca="$cmin" -v cb="$cmax" 'BEGIN {
            printf "  %-18s %8.1f %s [%6.1f-%6.1f]  %8.1f %s [%6.1f-%6.1f]  %5.2fx  %+6.1f %s  %s\n",
                l, fm / s, u, fa / s, fb / s, cm / s, u, ca / s, cb / s, (fm > 0 ? cm / fm : 0),
                (cm - fm) / s, u, g
        }'
    }
    # The TLS backend of a client: its mappings' resident and anonymous parts.
    tls_row() {
        read -r tm tmin tmax < <(stats "$1" tls_kb)
        read -r am amin amax < <(stats "$1" tls_anon_kb)
        awk -v tm="$tm" -v ta="$tmin" -v tb="$tmax" -v am="$am" -v aa="$amin" -v ab="$amax" 'BEGIN {
            printf "  %-18s resident %.1f MB [%.1f-%.1f], of which anonymous %.1f MB [%.1f-%.1f]\n",
                "TLS backend", tm / 1024, ta / 1024, tb / 1024, am / 1024, aa / 1024, ab / 1024 }'
    }
    echo "Start-up, $runs rounds, the programs interleaved; window ${width}x${height}; dev server: ${SERVER:-0}; median [min-max]"
    printf "  %-18s %-27s  %-27s  %-6s  %-9s  %s\n" "" "floor" "client" "ratio" "diff" "goal"
    if [ -x "$tls_client" ]; then
        echo "release-like build, wss:// and https:// ($tls_build)"
        row tls "exec to mapped" map_ms 1 ms ""
        row tls "exec to painted" paint_ms 1 ms "<= 1.05x"
        row tls "  CPU, main thread" ui_cpu_ms 1 ms ""
        row tls "  CPU, all threads" cpu_ms 1 ms ""
        row tls "anonymous, idle" anon_kb 1024 MB "<= +3 MB"
        tls_row tls
        row tls "  without TLS libs" other_anon_kb 1024 MB ""
        row tls "resident, idle" rss_kb 1024 MB ""
        row tls "  file-backed" file_kb 1024 MB ""
    fi
    echo "$(basename "$build") build, ws:// and http:// ($build)"
    row client "exec to mapped" map_ms 1 ms ""
    row client "exec to painted" paint_ms 1 ms "<= 1.05x"
    row client "  CPU, main thread" ui_cpu_ms 1 ms ""
    row client "  CPU, all threads" cpu_ms 1 ms ""
    row client "resident, idle" rss_kb 1024 MB "<= +6 MB"
    row client "  anonymous" anon_kb 1024 MB ""
    row client "  file-backed" file_kb 1024 MB ""
    row client "  shared memory" shmem_kb 1024 MB ""
    tls_row client
    local who
    for who in before_tls before; do
        [ -s "$work/$who" ] || continue
        case $who in
        before_tls) echo "BEFORE_TLS_CLIENT, wss:// ($BEFORE_TLS_CLIENT)" ;;
        before) echo "BEFORE_CLIENT, ws:// ($before_client)" ;;
        esac
        row "$who" "exec to mapped" map_ms 1 ms ""
        row "$who" "exec to painted" paint_ms 1 ms "<= 1.05x"
        row "$who" "  CPU, main thread" ui_cpu_ms 1 ms ""
        row "$who" "  CPU, all threads" cpu_ms 1 ms ""
    done
    if [[ " ${programs[*]} " == *" stored "* ]]; then
        echo "stored session: profile in session.json, tokens in gnome-keyring on a private bus"
        row stored "exec to painted" paint_ms 1 ms "no slower"
        row stored "  CPU, main thread" ui_cpu_ms 1 ms ""
        row stored "resident, idle" rss_kb 1024 MB ""
    fi
    if [[ " ${programs[*]} " == *" before_stored "* ]]; then
        echo "the same session in a plain session.json, earlier client ($before_client)"
        row before_stored "exec to painted" paint_ms 1 ms ""
        row before_stored "  CPU, main thread" ui_cpu_ms 1 ms ""
        row before_stored "resident, idle" rss_kb 1024 MB ""
        read -r sm _ < <(stats stored paint_ms)
        read -r bm _ < <(stats before_stored paint_ms)
        awk -v s="$sm" -v b="$bm" 'BEGIN { printf "  stored session, keyring against file: %.1f against %.1f ms, %.2fx\n", s, b, (b > 0 ? s / b : 0) }'
    fi
    echo
    plot_startup "${programs[@]}"
}

# Draws the time to a painted window per round, each program against the floor, as an SVG.
plot_startup() {
    local svg=${PLOT:-$repo/bench/startup.svg} files=() name
    for name in "$@"; do files+=("$work/$name"); done
    awk -v names="$*" -v runs="$runs" -v stamp="$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" '
        FNR == 1 { f++ }
        { if (match($0, /paint_ms=[0-9.]+/)) { v[f, FNR] = substr($0, RSTART + 9, RLENGTH - 9) + 0
              all[++count] = v[f, FNR]; if (f == 1) floor[++fc] = v[f, FNR] } }
        function median(a, n,   i, j, t) {
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        END {
            # The scale follows the bulk of the rounds; a round of a busy moment beyond it is drawn
            # on the top edge.
            goal = 1.10 * median(floor, fc)
            top = 2 * median(all, count); if (top < 1.3 * goal) top = 1.3 * goal
            n = split(names, label, " ")
            colour["floor"] = "#6b7280"; colour["client"] = "#2563eb"; colour["tls"] = "#dc2626"
            title["floor"] = "floor (bare Qt window)"; title["client"] = "client, ws:// (build/bench)"
            title["tls"] = "client, wss:// (release-like)"
            colour["before"] = "#93c5fd"; colour["before_tls"] = "#fca5a5"
            title["before"] = "before, ws://"; title["before_tls"] = "before, wss://"
            colour["stored"] = "#16a34a"; colour["before_stored"] = "#86efac"
            title["stored"] = "stored session, keyring"; title["before_stored"] = "before, stored session"
            W = 760; H = 380; L = 56; R = 20; T = 40; B = 48; pw = W - L - R; ph = H - T - B
            step = top > 400 ? 100 : (top > 150 ? 50 : 20)
            top = (int(top / step) + 1) * step
            printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"12\">\n", W, H, W, H
            printf "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", W, H
            printf "<text x=\"%d\" y=\"20\" font-size=\"14\">Start-up: exec to painted window, per round (ms)</text>\n", L
            printf "<text x=\"%d\" y=\"34\" fill=\"#555\">%s</text>\n", L, stamp
            for (y = 0; y <= top; y += step) {
                py = T + ph - y / top * ph
                printf "<line x1=\"%d\" x2=\"%d\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#e5e7eb\"/>\n", L, L + pw, py, py
                printf "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%d</text>\n", L - 6, py + 4, y
            }
            for (r = 1; r <= runs; r++) {
                px = L + (runs > 1 ? (r - 1) / (runs - 1) : 0.5) * pw
                if (runs <= 30 || r % 5 == 0 || r == 1)
                    printf "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%d</text>\n", px, T + ph + 16, r
            }
            printf "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">round</text>\n", L + pw / 2, H - 8
            gy = T + ph - goal / top * ph
            printf "<line x1=\"%d\" x2=\"%d\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#6b7280\" stroke-dasharray=\"5,4\"/>\n", L, L + pw, gy, gy
            printf "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\" fill=\"#6b7280\">goal: 1.15 x the floor median</text>\n", L + pw, gy - 4
            for (i = 1; i <= n; i++) {
                pts = ""
                for (r = 1; r <= runs; r++) {
                    if (!((i, r) in v)) continue
                    px = L + (runs > 1 ? (r - 1) / (runs - 1) : 0.5) * pw
                    y = v[i, r] > top ? top : v[i, r]
                    pts = pts sprintf("%.1f,%.1f ", px, T + ph - y / top * ph)
                }
                printf "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"%s\"/>\n", colour[label[i]], pts
                printf "<rect x=\"%d\" y=\"%d\" width=\"14\" height=\"3\" fill=\"%s\"/>\n", L + 10 + (i - 1) * 230, T + 6, colour[label[i]]
                printf "<text x=\"%d\" y=\"%d\">%s</text>\n", L + 30 + (i - 1) * 230, T + 12, title[label[i]]
            }
            print "</svg>"
        }' "${files[@]}" >"$svg"
    echo "plot: $svg"
    echo
}

# Serves a generated package of MIB MiB, signed with the throw-away key; sets $port.
serve_package() {
    local mib=$1
    [ -n "${update_server:-}" ] && kill "$update_server" 2>/dev/null && wait "$update_server" 2>/dev/null || true
    : >"$work/update-server.log"
    background "$updatebench" serve "$mib" >"$work/update-server.log" 2>&1
    update_server=$started
    await "$work/update-server.log" "port=" 300
    port=$(sed -n 's/^port=//p' "$work/update-server.log")
}

# One update by the client (PROGRAM, default this build's); appends "ms=... download_ms=...
# tail_ms=... hwm_kb=..." to $work/NAME.
update_client() {
    local out program=${2:-$updatebench}
    out=$("$program" client "http://127.0.0.1:$port" "$fingerprint" "$work/updates" \
        "$work/bench-key.asc" | grep '^ms=')
    echo "$out" >>"$work/$1"
    rm -rf "$work"/updates/velmorand-update-*
}

# The same bytes with curl, sha256sum and gpg, one after the other; appends the times.
update_floor() {
    local base=http://127.0.0.1:$port sha t0 t1 t2 t3
    sha=$(curl -s "$base/api/update" | sed -n 's/.*"sha256": *"\([0-9a-f]*\)".*/\1/p')
    t0=$(now_ms)
    curl -s -o "$work/pkg" "$base/pkg" -o "$work/pkg.sig" "$base/pkg.sig"
    t1=$(now_ms)
    echo "$sha  $work/pkg" | sha256sum --check --quiet
    t2=$(now_ms)
    gpg --batch --verify "$work/pkg.sig" "$work/pkg" 2>/dev/null
    t3=$(now_ms)
    echo "ms=$((t3 - t0)) curl_ms=$((t1 - t0)) sha_ms=$((t2 - t1)) gpg_ms=$((t3 - t2))" >>"$work/$1"
    rm -f "$work/pkg" "$work/pkg.sig"
}

bench_update() {
    local rounds=${UPDATE_RUNS:-5}
    export GNUPGHOME=$work/g # short: gpg-agent's socket path has a length limit
    mkdir -m 0700 "$GNUPGHOME"
    gpg --batch --passphrase '' --quick-gen-key 'Bench <bench@velmorand.invalid>' ed25519 sign never \
        2>/dev/null
    fingerprint=$(gpg --batch --with-colons --list-keys 2>/dev/null | awk -F: '/^fpr/ {print $10; exit}')
    gpg --batch --armor --export "$fingerprint" >"$work/bench-key.asc" # the key the client ships
    mkdir -p "$work/updates"

    local mib=${UPDATE_MIB:-512} before=${UPDATE_BEFORE:-}
    serve_package "$mib"
    update_client warmup-update
    [ -z "$before" ] || update_client warmup-before "$before"
    : >"$work/update-client"
    : >"$work/update-before"
    : >"$work/update-floor"
    for i in $(seq "$rounds"); do
        if ((i % 2)); then
            update_client update-client
            [ -z "$before" ] || update_client update-before "$before"
            update_floor update-floor
        else
            update_floor update-floor
            [ -z "$before" ] || update_client update-before "$before"
            update_client update-client
        fi
    done
    for m in 128 1024; do
        serve_package "$m"
        for _ in 1 2; do update_client "update-memory-$m"; done
    done
    kill "$update_server" 2>/dev/null || true

    read -r fm fmin fmax < <(stats update-floor ms)
    read -r curl _ _ < <(stats update-floor curl_ms)
    read -r sha _ _ < <(stats update-floor sha_ms)
    read -r gpgms _ _ < <(stats update-floor gpg_ms)
    read -r _ _ small < <(stats update-memory-128 hwm_kb)
    read -r _ _ large < <(stats update-memory-1024 hwm_kb)
    echo "Update of a $mib MiB package, $rounds runs each, interleaved; median [min-max]"
    printf "%-34s %-26s %-26s %-6s %s\n" "" "floor" "client" "ratio" "goal"
    update_rows() { # LABEL FILE
        local cm cmin cmax dl tail tmin tmax
        read -r cm cmin cmax < <(stats "$2" ms)
        read -r dl _ _ < <(stats "$2" download_ms)
        read -r tail tmin tmax < <(stats "$2" tail_ms)
        awk -v l="$1" -v fm="$fm" -v fa="$fmin" -v fb="$fmax" -v cm="$cm" -v ca="$cmin" -v cb="$cmax" 'BEGIN {
            printf "%-34s %6.0f ms [%5.0f-%5.0f]   %6.0f ms [%5.0f-%5.0f]   %5.2fx  <= 0.70x\n",
                l, fm, fa, fb, cm, ca, cb, cm / fm }'
        awk -v d="$dl" -v c="$cm" -v t="$tail" -v ta="$tmin" -v tb="$tmax" 'BEGIN {
            printf "%-34s download with its checks %.0f + VerifyGPG after it %.0f ms\n", "  steps", d, c - d
            printf "%-34s %.0f ms [%.0f-%.0f]   goal <= 500 ms\n", "  last byte to end of checks", t, ta, tb }'
    }
    [ -z "$before" ] || update_rows "before ($before)" update-before
    update_rows "fetch, digest and signature" update-client
    awk -v c="$curl" -v s="$sha" -v g="$gpgms" 'BEGIN {
        printf "%-34s curl %.0f + sha256sum %.0f + gpg %.0f ms\n", "  floor steps", c, s, g }'
    awk -v s="$small" -v l="$large" 'BEGIN {
        printf "%-34s 128 MiB: %.1f MB   1 GiB: %.1f MB   difference %+.1f MB   goal <= 8 MB\n",
            "client peak resident (max of 2)", s / 1024, l / 1024, (l - s) / 1024 }'
    echo
}

# One run of a channel client against the server on $port; appends "ms=..." to $work/NAME.
channel_client() {
    "$channelbench" client "$2" "ws://127.0.0.1:$port/ws" 100000 >>"$work/$1"
}

# Context switches of each thread of a process, "TID COUNT" per line: each is a wake-up, or a
# preemption.
switches() {
    local task
    for task in "/proc/$1"/task/*; do
        awk -v tid="${task##*/}" '/^(non)?voluntary_ctxt_switches/ { n += $2 }
            END { if (n != "") print tid, n }' "$task/status" 2>/dev/null
    done | sort
}

# What a running process costs while idle over IDLE_SECONDS: the percentage of one core and the
# wake-ups per second of the threads that lived through the whole time (a pool thread that ends
# meanwhile takes its count with it).
idle_figures() {
    local pid=$1 seconds=${IDLE_SECONDS:-60} before after woke
    before=$(cpu_ticks "$pid")
    switches "$pid" >"$work/switches.before"
    sleep "$seconds"
    after=$(cpu_ticks "$pid")
    switches "$pid" >"$work/switches.after"
    woke=$(join "$work/switches.before" "$work/switches.after" | awk '{ n += $3 - $2 } END { print n + 0 }')
    awk -v t=$((after - before)) -v w="$woke" -v hz="$(getconf CLK_TCK)" \
        -v s="$seconds" 'BEGIN { printf "%.2f%%, %.2f wake-ups/s", 100 * t / hz / s, w / s }'
}

bench_channel() {
    local rounds=${CHANNEL_RUNS:-7} server
    echo "Live channel, 100000 messages of about 200 bytes, $rounds runs each, interleaved; median [min-max]"
    printf "%-34s %-28s %-28s %-6s %s\n" "" "bare QWebSocket" "ws::Client (decode, onMsg)" "ratio" ""
    for mode in serve serve-raw; do
        : >"$work/channel-server.log"
        background "$channelbench" "$mode" 100000 >"$work/channel-server.log" 2>&1
        server=$started
        await "$work/channel-server.log" "port=" 10
        port=$(sed -n 's/^port=//p' "$work/channel-server.log")
        channel_client warmup ws
        : >"$work/channel-bare-$mode"
        : >"$work/channel-ws-$mode"
        for i in $(seq "$rounds"); do
            if ((i % 2)); then
                channel_client "channel-ws-$mode" ws
                channel_client "channel-bare-$mode" bare
            else
                channel_client "channel-bare-$mode" bare
                channel_client "channel-ws-$mode" ws
            fi
        done
        kill "$server"
        read -r bm bmin bmax < <(stats "channel-bare-$mode" ms)
        read -r wm wmin wmax < <(stats "channel-ws-$mode" ms)
        label="pushed by the fake service"
        [ "$mode" = serve-raw ] && label="pushed as ready-made frames"
        # Rates in thousands of messages a second; the fastest run has the shortest time.
        awk -v l="$label" -v bm="$bm" -v ba="$bmax" -v bb="$bmin" -v wm="$wm" -v wa="$wmax" \
            -v wb="$wmin" 'BEGIN {
            printf "%-34s %5.0f k/s [%5.0f-%5.0f]     %5.0f k/s [%5.0f-%5.0f]     %5.2fx\n",
                l, 1e5 / bm, 1e5 / ba, 1e5 / bb, 1e5 / wm, 1e5 / wa, 1e5 / wb, bm / wm }'
    done

    bench_idle
}

# A connected client that nobody talks to: the channel's liveness check is its only work.
bench_idle() {
    local server
    # Idle: the channel client alone, connected to a server that sends nothing.
    : >"$work/channel-server.log"
    background "$channelbench" serve 0 >"$work/channel-server.log" 2>&1
    server=$started
    await "$work/channel-server.log" "port=" 10
    port=$(sed -n 's/^port=//p' "$work/channel-server.log")
    : >"$work/idle.log"
    background "$channelbench" idle "ws://127.0.0.1:$port/ws" >"$work/idle.log" 2>&1
    local idle=$started
    await "$work/idle.log" connected 10
    sleep 1
    local alone whole="not measured (port 8877 busy)"
    alone=$(idle_figures "$idle")
    kill "$idle" "$server"

    # Idle: the whole program, connected to the dev server, on Xvfb.
    if ! (exec 3<>/dev/tcp/127.0.0.1/8877) 2>/dev/null; then
        start_xvfb
        : >"$work/devserver.log"
        background "$devserver" --port 8877 >"$work/devserver.log" 2>&1
        server=$started
        await "$work/devserver.log" "listening on" 10
        background "$client" >"$work/client.log" 2>&1
        local program=$started
        await "$work/devserver.log" "greeting on connection" 30
        sleep 2 # past the start-up update check (800 ms after start)
        whole=$(idle_figures "$program")
        kill "$program" "$server"
    fi
    printf "%-34s channel client alone: %s   whole program: %s   goal < 1%% of one core,\n" \
        "idle while connected, ${IDLE_SECONDS:-60} s" "$alone" "$whole"
    printf "%-34s one ping every 20 s (0.1 wake-ups/s with its pong)\n" ""
    echo
}

# Flood (FLOOD_RUNS rounds, default 3): the dev server pushes FLOOD_COUNT (1,000,000) small
# "profile" messages as fast as it can to the main window (floodbench.cpp), whose status line
# shows each one; a 10 ms timer on the UI thread measures how late it runs meanwhile.
bench_flood() {
    local rounds=${FLOOD_RUNS:-3} count=${FLOOD_COUNT:-1000000} base
    start_xvfb
    : >"$work/flood-server.log"
    background "$devserver" --port 0 >"$work/flood-server.log" 2>&1
    local server=$started
    await "$work/flood-server.log" "listening on" 10
    base=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$work/flood-server.log")
    : >"$work/flood"
    for _ in $(seq "$rounds"); do
        "$floodbench" "$base" "ws${base#http}/ws" "$count" >>"$work/flood"
    done
    kill "$server"
    echo "Flood of $count messages of about 70 bytes to the main window, $rounds runs; median [min-max]"
    flood_row() {
        local label=$1 key=$2 scale=$3 unit=$4 goal=$5
        read -r m a b < <(stats flood "$key")
        awk -v l="$label" -v u="$unit" -v s="$scale" -v g="$goal" -v m="$m" -v a="$a" -v b="$b" \
            'BEGIN { printf "  %-40s %8.1f %s [%8.1f-%8.1f]  %s\n", l, m / s, u, a / s, b / s, g }'
    }
    awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
           printf "%s rss_growth_kb=%d rss_end_growth_kb=%d\n", $0, v["rss_peak_kb"] - v["rss_100k_kb"],
               v["rss_end_kb"] - v["rss_100k_kb"] }' "$work/flood" >"$work/flood.tmp"
    mv "$work/flood.tmp" "$work/flood"
    flood_row "time to the last message shown" ms 1000 s ""
    flood_row "UI timer lateness, p50" late_p50_ms 1 ms ""
    flood_row "UI timer lateness, p99" late_p99_ms 1 ms "<= 50 ms"
    flood_row "UI timer lateness, max" late_max_ms 1 ms ""
    flood_row "resident at the 100,000th message" rss_100k_kb 1024 MB ""
    flood_row "growth from there to the peak" rss_growth_kb 1024 MB "<= 5 MB"
    flood_row "growth from there to the end" rss_end_growth_kb 1024 MB ""
    echo
}

# Fleet (FLEET_RUNS processes, default 3, of FLEET_CUTS cuts each, default 2): FLEET_CLIENTS
# (500) channel clients in one process, each on its own thread with the real pauses, against the
# dev server's channel, which closes every connection at once (fleetbench.cpp). Each connect()
# to the server is timed: the most dials within any 100 ms, and the time until every client is
# connected again. FLEET_FIXED names the same program built from a tree whose pauses are fixed
# (the code before they were spread): its processes then alternate with this build's, one row
# each.
bench_fleet() {
    local rounds=${FLEET_RUNS:-3} clients=${FLEET_CLIENTS:-500} cuts=${FLEET_CUTS:-2} names=(fleet)
    [ -n "${FLEET_FIXED:-}" ] && names+=(fleet-fixed)
    for name in "${names[@]}"; do : >"$work/$name"; done
    fleet_one() {
        case $1 in
        fleet) "$fleetbench" "$clients" "$cuts" >>"$work/fleet" ;;
        fleet-fixed) "$FLEET_FIXED" "$clients" "$cuts" >>"$work/fleet-fixed" ;;
        esac
    }
    for i in $(seq "$rounds"); do
        if ((i % 2)); then
            for name in "${names[@]}"; do fleet_one "$name"; done
        else
            for ((j = ${#names[@]} - 1; j >= 0; j--)); do fleet_one "${names[j]}"; done
        fi
    done
    echo "Fleet of $clients channel clients in one process, every connection closed at once by the" \
        "dev server; $((rounds * cuts)) cuts ($rounds processes of $cuts); median [min-max]"
    printf "  %-28s %-19s  %-22s  %-22s  %-22s  %s\n" "" "dials in any 100 ms" "first dial" \
        "last dial" "half back" "all back"
    fleet_row() {
        local key figures=()
        for key in peak_100ms first_dial_ms last_dial_ms back_p50_ms all_back_ms; do
            figures+=("$(stats "$2" "$key")")
        done
        printf '%s\n' "${figures[@]}" | awk -v l="$1" '{ m[NR] = $1; a[NR] = $2; b[NR] = $3 } END {
            printf "  %-28s %4d [%4d-%4d]   ", l, m[1], a[1], b[1]
            for (i = 2; i <= 5; i++) printf "  %5.0f ms [%5.0f-%5.0f]", m[i], a[i], b[i]
            printf "\n" }'
    }
    [ -n "${FLEET_FIXED:-}" ] && fleet_row "FLEET_FIXED (fixed pauses)" fleet-fixed
    fleet_row "this build" fleet
    echo
}

for b in $benches; do
    load_start=$(cut -d' ' -f1-3 /proc/loadavg)
    "bench_$b"
    echo "  load average at the start: $load_start   at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
done
