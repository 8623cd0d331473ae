#!/usr/bin/env bash
# Builds the client and its tests with AddressSanitizer and UndefinedBehaviorSanitizer (the asan
# preset, in build/asan) and runs the whole test suite under them. Any report fails the run: UBSan
# halts on its first finding, LeakSanitizer reports at exit. Qt itself is not instrumented.
# Suppressions (scripts/asan/lsan.supp) are only for faults proven to be inside Qt or the system.
# The packages of the packaging tests (never built with sanitizers) are the dev build's, in
# build/dev/packages: made there when missing, reused when up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset asan
cmake --build --preset asan -j "${JOBS:-2}"
ctest --preset asan -j "${JOBS:-2}" "$@"
