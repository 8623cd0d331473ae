#!/usr/bin/env bash
# Makes a throw-away test CA, then runs COMMAND with VELMORAND_TEST_TLS_DIR naming it, inside a
# view of the file system where only that CA is trusted (tests/tls/trusted_view.sh). Without
# root no such view can be made: COMMAND then runs without VELMORAND_TEST_TLS_DIR and skips.
#   usage: run_in_test_ca.sh COMMAND [ARG...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v openssl >/dev/null; then
    exec "$@"
fi
dir=$(mktemp -d /tmp/velmorand-tls.XXXXXX)
trap 'rm -rf "$dir"' EXIT
bash "$here/../../scripts/make-test-ca.sh" "$dir"
VELMORAND_TEST_TLS_DIR=$dir bash "$here/trusted_view.sh" "$dir/trust" "$@"
