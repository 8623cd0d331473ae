#!/usr/bin/env bash
# What CI runs (.ci/run): installs what is needed, builds, and runs every test through CTest, then
# the same suite in a tree configured the plain way (no preset, as a packager or a newcomer
# builds), then under AddressSanitizer + UBSan (scripts/test-asan.sh) and every fuzz target from
# its corpus for FUZZ_SECONDS (30) each (scripts/fuzz.sh). Any failure, sanitizer report or fuzz
# finding fails the run. Arguments go to the dev suite's ctest. Each stage's time is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() {
    local name=$1 start=$SECONDS
    shift
    echo "== $name"
    "$@"
    echo "== $name: $((SECONDS - start)) s"
}

stage "install" bash scripts/install-deps.sh
stage "dev build" bash scripts/build.sh
stage "dev tests" ctest --preset dev -j2 "$@"
# A tree with no preset reads what is installed beside the program from its own layout (the
# shipped key, the logo, the module, the password prompt). Its packaging tests take the packages
# the dev suite has just built, which are made with the same settings whatever the tree.
plain=build/plain
stage "plain build" bash -c "cmake -S . -B $plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORAND_TEST_PACKAGES_ROOT=$PWD/build/dev >/dev/null && cmake --build $plain"
stage "plain tests" bash -c "cd $plain && ctest -j2 --output-on-failure"
# The sanitizer suite (as scripts/test-asan.sh does, in two timed stages). Its packaging tests take
# the packages the dev suite has just built.
stage "asan build" bash -c 'cmake --preset asan >/dev/null && cmake --build --preset asan -j2'
stage "asan tests" ctest --preset asan -j2
stage "fuzz build and runs" env JOBS=2 bash scripts/fuzz.sh all "${FUZZ_SECONDS:-30}"
echo "== total: $SECONDS s"
