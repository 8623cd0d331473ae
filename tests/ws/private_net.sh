#!/usr/bin/env bash
# Runs COMMAND in a private network namespace of its own (loopback only), where it may change the
# packet filter (nft) without touching the machine's; VELMORAND_TEST_PRIVATE_NET is then set.
# Needs root (as CI runs) and nft; without them COMMAND runs as it is and the test skips.
#   usage: private_net.sh COMMAND [ARG...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null ||
    ! command -v nft >/dev/null; then
    exec "$@"
fi
exec unshare --net bash -c '
    set -e
    ip link set lo up
    VELMORAND_TEST_PRIVATE_NET=1 exec "$@"' bash "$@"
