#!/usr/bin/env bash
# Runs COMMAND in a private mount namespace whose /etc/ssl/certs is TRUSTDIR (a hashed
# certificate directory, see scripts/make-test-ca.sh): COMMAND and its children trust the
# certificates there and nothing else, while the rest of the machine keeps its own trust store.
# Needs root; started through sudo, COMMAND runs as the user who called sudo.
#   usage: trusted_view.sh TRUSTDIR COMMAND [ARG...]
set -euo pipefail
trust=$(cd "${1:?usage: trusted_view.sh TRUSTDIR COMMAND [ARG...]}" && pwd)
shift
as_caller=()
if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
    as_caller=(setpriv --reuid="$SUDO_UID" --regid="$SUDO_GID" --init-groups)
fi
# unshare makes every mount private first, so the bind mount never reaches the host.
exec unshare --mount --propagation private \
    sh -c 'mount --bind "$0" /etc/ssl/certs && exec "$@"' "$trust" "${as_caller[@]}" "$@"
