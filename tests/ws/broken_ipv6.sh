#!/usr/bin/env bash
# Runs COMMAND in a private network and mount namespace where "service.velmorand.test" has two
# IPv6 addresses whose packets are dropped without a word (sent down a veth pair to a neighbour
# that does not exist) and, last, 127.0.0.1; VELMORAND_TEST_BROKEN_IPV6 then names the host.
# Nothing leaves the namespace. Needs root (as CI runs); without it COMMAND runs as it is and the
# test skips.
#   usage: broken_ipv6.sh COMMAND [ARG...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    exec "$@"
fi
exec unshare --net --mount --propagation private bash -c '
    set -e
    ip link set lo up
    ip link add drop0 type veth peer name drop1
    ip link set drop0 up
    ip link set drop1 up
    ip -6 addr add fd00:dead::1/64 dev drop0 nodad
    # An IPv4 address that is not loopback, or name lookups leave IPv4 out (AI_ADDRCONFIG). No
    # test sends anything to it.
    ip addr add 169.254.77.1/32 dev drop0
    for host in 2 3; do
        ip -6 neigh replace fd00:dead::$host lladdr 02:00:00:00:de:ad dev drop0 nud permanent
    done
    hosts=$(mktemp)
    printf "%s service.velmorand.test\n" fd00:dead::2 fd00:dead::3 127.0.0.1 >"$hosts"
    mount --bind "$hosts" /etc/hosts
    VELMORAND_TEST_BROKEN_IPV6=service.velmorand.test exec "$@"' bash "$@"
