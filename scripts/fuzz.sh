#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ and runs one of them (or all) for a given time.
#
#   scripts/fuzz.sh TARGET|all SECONDS [libFuzzer options...]
#
# Targets: the files of fuzz/targets/. Each run starts from the seed corpus in
# fuzz/corpus/TARGET/ plus what earlier runs found (kept in build/fuzz/corpus/TARGET/); a crash,
# hang or leak leaves its input in build/fuzz/artifacts/TARGET/ and makes the script fail.
# Re-run one input with: build/fuzz/fuzz-TARGET FILE
#
# Needs clang 19 (Debian 12's clang-14 cannot compile libstdc++'s std::expected); as root the
# script installs it. FUZZ_CXX names another clang++.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
if [ $# -lt 2 ]; then
    echo "usage: $0 TARGET|all SECONDS [libFuzzer options...]" >&2
    exit 2
fi
target=$1
seconds=$2
shift 2
cxx=${FUZZ_CXX:-clang++-19}
build=$repo/build/fuzz

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
if ! command -v "$cxx" >/dev/null || { [ -z "${FUZZ_CXX:-}" ] && ! installed libclang-rt-19-dev; }; then
    if [ -z "${FUZZ_CXX:-}" ] && [ "$(id -u)" -eq 0 ]; then
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
            clang-19 libclang-rt-19-dev
    else
        echo "$cxx with libFuzzer is missing (Debian: apt-get install clang-19 libclang-rt-19-dev)" >&2
        exit 1
    fi
fi

if [ ! -f "$build/build.ninja" ]; then
    cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
if [ "$target" = all ]; then
    targets=$(find fuzz/targets -name '*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
else
    [ -f "fuzz/targets/$target.cpp" ] || { echo "no fuzz target '$target' in fuzz/targets/" >&2; exit 2; }
    targets=$target
fi
# One build of all the targets asked for, so that JOBS runs work across them.
# shellcheck disable=SC2046
nice -n 10 cmake --build "$build" -j "${JOBS:-1}" --target $(printf 'fuzz-%s ' $targets)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}
status=0
for t in $targets; do
    corpus=$build/corpus/$t
    artifacts=$build/artifacts/$t/
    mkdir -p "$corpus" "$artifacts"
    # A target's own dictionary, else the JSON one (every input read so far is JSON text).
    dict=fuzz/$t.dict
    [ -f "$dict" ] || dict=fuzz/json.dict
    echo "== fuzz-$t for ${seconds}s"
    # -timeout: one input taking over 10 s is a hang; -rss_limit_mb catches runaway memory.
    if ! "$build/fuzz-$t" "$corpus" "fuzz/corpus/$t" -dict="$dict" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
        -artifact_prefix="$artifacts" "$@" 2>"$build/$t.log"; then
        status=1
        grep -E '^\*\*\*|ERROR|SUMMARY|Test unit written' "$build/$t.log" >&2 || true
        echo "fuzz-$t failed; full log: $build/$t.log" >&2
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE' "$build/$t.log" || true
done
exit $status
