#!/usr/bin/env bash
# Runs COMMAND in a private mount namespace where /var/tmp, where update downloads go, is a fresh
# 256 KiB file system, and VELMORAND_TEST_SMALL_VAR_TMP names it: a download there fills the disk.
# The host's /var/tmp is untouched. Needs root (as CI runs); without it COMMAND runs as it is and
# the full-disk test skips.
#   usage: small_var_tmp.sh COMMAND [ARG...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    exec "$@"
fi
# unshare makes every mount private first, so the tmpfs never reaches the host.
exec unshare --mount --propagation private sh -c \
    'mount -t tmpfs -o size=256k,mode=1777 velmorand-small /var/tmp &&
     VELMORAND_TEST_SMALL_VAR_TMP=/var/tmp exec "$@"' sh "$@"
