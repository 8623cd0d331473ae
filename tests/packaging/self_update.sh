#!/usr/bin/env bash
# The self-update end to end, on the real packages: version N is installed into a temporary
# pacman root, the dev server offers N+1 signed with the dev key, and the INSTALLED client is
# driven through its windows under Xvfb (gear, "Vérifier les mises à jour", "Installer").
# Checks that it ran `sudo pacman -U --noconfirm <package>`, that the root now holds N+1, that
# the old process quit and exactly one new one runs the installed program file, owning the
# session-bus name fr.velmorand.client (a private bus) and showing exactly one window, and that
# the update's private directory is gone.
# With VELMORAND_E2E_TLS=1 the packages talk https:// and wss://: the dev server serves the
# test CA's certificate from VELMORAND_TEST_TLS_DIR, and the whole run happens where that CA is
# the only trusted one (tests/tls/run_in_test_ca.sh). The client first waits for the channel's
# profile notice and signs in with the demo account.
#   usage: self_update.sh PKGDIR VERSION DEVSERVER UIDRIVER PORT
set -euo pipefail
source "$(dirname "$0")/e2e_lib.sh"
read_update_args "$@"

work_name=e2e
# shellcheck source=../support/scripttest.sh
source "$(dirname "$0")/../support/scripttest.sh"
# shellcheck source=../support/sessionbus.sh
source "$(dirname "$0")/../support/sessionbus.sh"

steps=gear,maj,install
serve=()
debug=
if [ -n "${VELMORAND_E2E_TLS:-}" ]; then
    if [ -z "${VELMORAND_TEST_TLS_DIR:-}" ]; then
        echo "SKIP: the TLS run needs root (a private mount namespace trusting a test CA)"
        exit 77
    fi
    serve=(--tls-cert "$VELMORAND_TEST_TLS_DIR/server.pem" --tls-key "$VELMORAND_TEST_TLS_DIR/server.key")
    signin="wait-text=statusLbl:Profil: eleve / Lycée Velmorand (démo),signin=demo:demo1234"
    steps="$signin,wait-text=profileLbl:demo — enseignant,$steps"
    debug=1
fi

install_old_into_root

# Stand-ins first on PATH: `sudo` notes what it was asked and runs the real pacman against the
# root (no scriptlets, no dependency checks: the root holds nothing else); `pacman -Q` reads the
# root's database.
cat >"$work/bin/sudo" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/sudo.args"
[ "\$1" = pacman ] || exit 1
shift
exec /usr/bin/pacman --root "$root" --dbpath "$db" --cachedir "$root/var/cache/pacman" \
    --noscriptlet -dd "\$@"
EOF
chmod +x "$work/bin/sudo"
write_query_pacman "$work/bin/pacman"

start_server_and_display "${serve[@]}"
# The desktop session's bus and runtime directory, both the test's own: the new client must find
# the name given up by the old one rather than hand itself back to it.
start_bus
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# Started from / by its full path, as a menu does; the driver clicks through the windows.
(cd / && exec env HOME="$work/home" PATH="$work/bin:$PATH" \
    DISPLAY="$display" QT_QPA_PLATFORM=xcb LD_PRELOAD="$driver" \
    VELMORAND_DEBUG="$debug" VELMORAND_UIDRIVER_STEPS="$steps" "$program" >"$work/client.log" 2>&1) &
old=$!
started+=("$old")

wait_for 600 eval '! running "$old"' || fail "the client did not quit after the update"
wait "$old" || fail "the client ended with status $?"
grep -q 'uidriver: done install' "$work/client.log" || fail "the driver did not reach \"Installer\""
if [ -n "$debug" ]; then
    grep -q 'uidriver: done wait-text=profileLbl:' "$work/client.log" || fail "the sign-in did not go through"
    grep -q 'WS Connected' "$work/client.log" || fail "the channel never read \"Connecté\""
    grep -q 'ws: greeting on connection' "$work/devserver.log" || fail "no greeting reached the channel"
    ! grep -q 'demo1234' "$work/client.log" || fail "the password shows in the client's output"
fi

# The new instance runs the program file installed in the root.
new=
find_new() {
    for exe in /proc/[0-9]*/exe; do
        if [ "$(readlink "$exe" 2>/dev/null)" = "$program" ]; then
            new=$(basename "$(dirname "$exe")")
            [ "$new" != "$old" ] && return 0
        fi
    done
    return 1
}
wait_for 100 find_new || fail "no new client runs $program"
started+=("$new")
# Exactly one: one process, the owner of the name, with one window.
name_owner() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:fr.velmorand.client 2>/dev/null |
        awk '/uint32/ { print $2 }'
}
client_windows() { DISPLAY=$display xdotool search --onlyvisible --name '^Velmorand - Client$' || true; }
wait_for 100 eval '[ "$(name_owner)" = "$new" ]' ||
    fail "the new client does not own fr.velmorand.client (owner: $(name_owner))"
wait_for 100 eval '[ "$(client_windows | wc -l)" -eq 1 ]' ||
    fail "$(client_windows | wc -l) client windows after the restart"
[ "$(DISPLAY=$display xdotool getwindowpid "$(client_windows)")" = "$new" ] ||
    fail "the client window is not the new client's"
[ "$(pids_running "$program" | wc -l)" -eq 1 ] || fail "clients running: $(pids_running "$program")"

[ "$(wc -l <"$work/sudo.args")" -eq 1 ] || fail "sudo ran $(wc -l <"$work/sudo.args") times"
args=$(cat "$work/sudo.args")
pkgfile="velmorand-update-velmorand-client-$next-1-x86_64.pkg.tar.zst"
[[ "$args" =~ ^pacman\ -U\ --noconfirm\ (/var/tmp/velmorand-update-[A-Za-z0-9]{6})/$pkgfile$ ]] ||
    fail "sudo was asked: $args"
update_dir=${BASH_REMATCH[1]}
installed=$(pacman --root "$root" --dbpath "$db" -Q velmorand-client)
[ "$installed" = "velmorand-client $next-1" ] || fail "the root holds $installed"
grep -q 'GPG signature OK' "$work/home/.local/share/velmorand-client/update.log" ||
    fail "no verified signature in the update log"
[ ! -e "$update_dir" ] || fail "$update_dir was left behind"

kill "$new"
wait_for 50 eval '! running "$new"' || kill -KILL "$new" 2>/dev/null || true
echo "self-update $version -> $next${debug:+ over TLS, signed in}: installed, restarted once, cleaned up"
echo "1 passed, 0 failed"
