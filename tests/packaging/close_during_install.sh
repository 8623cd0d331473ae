#!/usr/bin/env bash
# The installed client N, offered N+1 by the dev server, is driven to "Installer" and quit while
# `sudo pacman -U` runs (a stand-in sudo holds pacman back until the test lets it go). Checks that
# the install then completes (the root holds N+1, pacman's lock is gone), that no client runs
# afterwards (a quit stays a quit), and that the update log says the install ended after the
# window was closed.
#   usage: close_during_install.sh PKGDIR VERSION DEVSERVER UIDRIVER PORT
set -euo pipefail
source "$(dirname "$0")/e2e_lib.sh"
read_update_args "$@"

work_name=e2e-close
# shellcheck source=../support/scripttest.sh
source "$(dirname "$0")/../support/scripttest.sh"

install_old_into_root

# sudo notes that it was asked, waits for the gate (bounded), then runs the real pacman in the
# root.
cat >"$work/bin/sudo" <<SUDO
#!/bin/sh
printf '%s\n' "\$*" >>"$work/sudo.args"
[ "\$1" = pacman ] || exit 1
shift
i=0
while [ ! -e "$work/gate" ] && [ \$i -lt 600 ]; do sleep 0.05; i=\$((i+1)); done
exec /usr/bin/pacman --root "$root" --dbpath "$db" --cachedir "$root/var/cache/pacman" \
    --noscriptlet -dd "\$@"
SUDO
chmod +x "$work/bin/sudo"
write_query_pacman "$work/bin/pacman"

start_server_and_display
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"

(cd / && exec env HOME="$work/home" PATH="$work/bin:$PATH" DBUS_SESSION_BUS_ADDRESS= \
    DISPLAY="$display" QT_QPA_PLATFORM=xcb LD_PRELOAD="$driver" \
    VELMORAND_UIDRIVER_STEPS="gear,maj,install,wait-status=Installation…,quit" \
    "$program" >"$work/client.log" 2>&1) &
old=$!
started+=("$old")

wait_for 600 test -s "$work/sudo.args" || fail "sudo was never asked"
wait_for 100 grep -q 'uidriver: done quit' "$work/client.log" || fail "the driver did not quit"
# Quit, the window gone, the install still under way: the process waits for it.
running "$old" || fail "the client ended before the install did"
touch "$work/gate"
wait_for 600 eval '! running "$old"' || fail "the client did not end after the install"
wait "$old" || fail "the client ended with status $?"

installed=$(pacman --root "$root" --dbpath "$db" -Q velmorand-client)
[ "$installed" = "velmorand-client $next-1" ] || fail "the root holds $installed"
[ ! -e "$db/db.lck" ] || fail "pacman's lock was left behind"
# A restart, had there been one, would have started before the old process ended.
wait_for 10 eval '[ -n "$(pids_running "$program")" ]' &&
    fail "a client runs again: $(pids_running "$program")"
grep -q 'install ended after the window was closed: installed, no restart' \
    "$work/home/.local/share/velmorand-client/update.log" ||
    fail "the update log does not say that the install ended after the window was closed"
echo "closed during the install: installed $next, no new client"
echo "1 passed, 0 failed"
