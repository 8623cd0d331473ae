#!/usr/bin/env bash
# The password prompt end to end, with the real sudo asking for a password. As root: a throw-away
# user with a password, and a sudoers rule that lets that user run only a stand-in `pacman`
# (reached through a secure_path of its own) after typing that password; the stand-in runs the
# real pacman against a temporary root holding version N. The INSTALLED client runs as that user
# without a controlling terminal, under Xvfb, driven through its windows; the prompt sudo starts
# is answered by the same window driver. Rows: cancel, a wrong password then cancel, three wrong
# passwords, a run from a terminal (a pty) whose prompt must still be a window, the right password
# (N+1 installed, the client restarts), and the removal on a Wayland session without X11 (a
# headless weston). The user and the rule are removed whatever happens.
#   usage: askpass_sudo.sh PKGDIR VERSION DEVSERVER UIDRIVER PORT
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: run as root (makes a user and a sudoers rule)"
    exit 77
fi
source "$(dirname "$0")/e2e_lib.sh"
read_update_args "$@"

work=$(mktemp -d /tmp/velmorand-askpass.XXXXXX)
chmod 755 "$work"
root=$work/root
db=$root/var/lib/pacman
program=$root/usr/lib/velmorand-client/velmorand-client
prompt=$root/usr/lib/velmorand-client/velmorand-askpass
user=velmorand-askpass-$$
rule=/etc/sudoers.d/velmorand-askpass-test-$$
started=()
# The pids of the test user's processes (clients, prompts, its weston).
user_pids() {
    local uid dir
    uid=$(id -u "$user" 2>/dev/null) || return 0
    for dir in /proc/[0-9]*; do
        [ "$(stat -c %u "$dir" 2>/dev/null)" = "$uid" ] && basename "$dir"
    done
    return 0
}
cleanup() {
    set +e  # a process that ended meanwhile must not turn a passing run into a failure
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
    if uid=$(id -u "$user" 2>/dev/null); then
        for pid in $(user_pids); do kill -KILL "$pid" 2>/dev/null; done
        userdel "$user" 2>/dev/null || true
    fi
    rm -f "$rule"
    # Update directories the test user's clients left behind (none when they cleaned up).
    if [ -n "${uid:-}" ] && [ "$uid" != 0 ]; then
        find /var/tmp -maxdepth 1 -name 'velmorand-update-*' -user "$uid" -exec rm -rf {} + 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $(date +%T) $*" >&2
    for log in "$work"/*.log "$work/prompts/log"; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
    done
    echo "--- the test user's processes" >&2
    for pid in $(user_pids); do
        echo "$pid $(grep '^State' "/proc/$pid/status" 2>/dev/null) $(readlink "/proc/$pid/exe" 2>/dev/null)" >&2
    done
    exit 1
}
ok() { echo "ok: $(date +%T) $*"; }
installed() { pacman --root "$root" --dbpath "$db" -Q velmorand-client 2>/dev/null || echo none; }

mkdir -p "$db" "$root/var/cache/pacman" "$work/home" "$work/bin" "$work/sbin" "$work/prompts"
pacman --root "$root" --dbpath "$db" --cachedir "$root/var/cache/pacman" --noconfirm \
    -U --noscriptlet -dd "$old_pkg" >/dev/null

# The user, its password (made here, known only to this test) and the rule that asks for it.
password="Pw-$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')"
useradd --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin --user-group "$user"
echo "$user:$password" | chpasswd
chown "$user:" "$work/home" "$work/prompts"
cat >"$work/sudoers" <<EOF
Defaults:$user secure_path="$work/sbin"
Defaults:$user timestamp_timeout=0, passwd_tries=3, !lecture
$user ALL=(root) $work/sbin/pacman
EOF
visudo -cqf "$work/sudoers" || fail "the sudoers rule does not parse"
install -m 0440 -o root -g root "$work/sudoers" "$rule"
visudo -cq || fail "sudo's configuration does not parse with the rule"

# Run by sudo as root: notes its arguments and environment, runs the real pacman on the root.
cat >"$work/sbin/pacman" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/sudo.args"
env >"$work/pacman.env"
exec /usr/bin/pacman --root "$root" --dbpath "$db" --cachedir "$root/var/cache/pacman" \
    --noscriptlet -dd "\$@"
EOF
chmod 755 "$work/sbin/pacman"
write_query_pacman "$work/bin/pacman"
install -m 0644 "$driver" "$work/uidriver.so"

# The user's own askpass, as a person may set SUDO_ASKPASS: the installed prompt with the window
# driver in it. The Nth prompt of a row answers with the Nth line of prompts/answers.
cat >"$work/askpass" <<EOF
#!/bin/sh
n=\$((\$(cat "$work/prompts/count" 2>/dev/null || echo 0) + 1))
echo "\$n" >"$work/prompts/count"
steps=\$(sed -n "\${n}p" "$work/prompts/answers")
exec env LD_PRELOAD="$work/uidriver.so" \
    VELMORAND_UIDRIVER_STEPS="show=reasonLbl,show=sudoPromptLbl,\$steps" \
    "$prompt" "\$@" 2>>"$work/prompts/log"
EOF
chmod 755 "$work/askpass"
answers() {
    printf '%s\n' "$@" >"$work/prompts/answers"
    rm -f "$work/prompts/count"
    : >"$work/prompts/log"
    chown "$user:" "$work/prompts/log"  # the prompts write it as the user
}
prompts() { cat "$work/prompts/count" 2>/dev/null || echo 0; }

start_server_and_display

# The client as the user, started from / by its full path as a menu does, in a session of its
# own (no controlling terminal) unless `pty` asks for one; on the Xvfb display, or with `wayland`
# on a Wayland session without X11 (no DISPLAY at all). Extra VAR=value words go to its
# environment. Leaves its runner's pid in $client.
start_client() {
    local name=$1 steps=$2 how=$3
    shift 3
    local desktop=(DISPLAY="$display" QT_QPA_PLATFORM=xcb)
    if [ "$how" = wayland ]; then
        # A headless weston has no seat, and Qt 6.4's Wayland text input then crashes on the
        # first paint of a text field; a desktop always has one.
        desktop=(XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-test XDG_RUNTIME_DIR="$work/runtime"
            QT_IM_MODULE=none)
    fi
    local cmd=(env -i HOME="$work/home" PATH="$work/bin:/usr/bin:/bin" LANG=C.UTF-8
        "${desktop[@]}" LD_PRELOAD="$work/uidriver.so" VELMORAND_UIDRIVER_STEPS="$steps" "$@"
        "$program")
    if [ "$how" = pty ]; then
        (cd / && exec runuser -u "$user" -- env SHELL=/bin/sh script -qec "$(printf '%q ' "${cmd[@]}")" \
            "$work/prompts/typescript" >"$work/$name.log" 2>&1 </dev/null) &
    else
        (cd / && exec runuser -u "$user" -- setsid -w "${cmd[@]}" >"$work/$name.log" 2>&1 </dev/null) &
    fi
    client=$!
    started+=("$client")
}
# Waits for the row's client to end on its own.
wait_client() {
    wait_for 900 eval '! running "$client"' || fail "the client of $1 did not end"
}
# The prompt told why and showed sudo's line.
check_prompt_texts() {
    grep -qxF "uidriver: label reasonLbl: $1" "$work/prompts/log" || fail "the prompt did not say: $1"
    grep -qxF "uidriver: label sudoPromptLbl: [sudo] password for $user:" "$work/prompts/log" ||
        fail "the prompt did not show sudo's line"
}
failed_install='Erreur d'"'"'installation'
error_steps="gear,maj,install,wait-status=$failed_install,quit"

# Cancel: sudo stops at once, nothing is installed, the update window says so.
answers key=Escape
start_client cancel "$error_steps" setsid SUDO_ASKPASS="$work/askpass"
wait_client cancel
grep -qF "uidriver: done wait-status=$failed_install" "$work/cancel.log" || fail "cancel: no \"$failed_install\""
[ "$(prompts)" = 1 ] || fail "cancel: $(prompts) prompts"
check_prompt_texts "Installation de la version $next de Velmorand Client."
[ ! -e "$work/sudo.args" ] || fail "cancel: pacman ran"
[ "$(installed)" = "velmorand-client $version-1" ] || fail "cancel: the root holds $(installed)"
ok "cancel"

# A wrong password: sudo asks again in a new window; cancelled there, the attempt ends.
answers "password=not-$password,key=Return" key=Escape
start_client wrong "$error_steps" setsid SUDO_ASKPASS="$work/askpass"
wait_client wrong
grep -qF "uidriver: done wait-status=$failed_install" "$work/wrong.log" || fail "wrong: no \"$failed_install\""
[ "$(prompts)" = 2 ] || fail "wrong password: $(prompts) prompts, expected 2"
[ ! -e "$work/sudo.args" ] || fail "wrong password: pacman ran"
[ "$(installed)" = "velmorand-client $version-1" ] || fail "wrong: the root holds $(installed)"
ok "wrong password, then cancel"

# Three wrong passwords: sudo gives up, as it does on a terminal.
wrong="password=not-$password,key=Return"
answers "$wrong" "$wrong" "$wrong" key=Escape
start_client wrong3 "$error_steps" setsid SUDO_ASKPASS="$work/askpass"
wait_client wrong3
grep -qF "uidriver: done wait-status=$failed_install" "$work/wrong3.log" || fail "wrong3: no \"$failed_install\""
[ "$(prompts)" = 3 ] || fail "three wrong passwords: $(prompts) prompts, expected 3"
[ ! -e "$work/sudo.args" ] || fail "three wrong passwords: pacman ran"
ok "three wrong passwords"

# Started from a terminal, with no SUDO_ASKPASS: the prompt installed beside the client shows in
# a window (sudo never asks on the terminal); it is closed, and the attempt ends.
start_client pty "$error_steps" pty
find_window() { xwininfo -display "$display" -root -tree 2>/dev/null | grep -q '"Mot de passe requis"'; }
wait_for 600 find_window || fail "pty: no password window"
clients=$(pids_running "$program")
[ -n "$clients" ] || fail "pty: no client"
# Field 7 of stat: the controlling terminal, 0 for none.
[ "$(awk '{print $7}' "/proc/${clients%% *}/stat")" != 0 ] || fail "pty: the client has no terminal"
asking=$(pids_running "$prompt")
[ -n "$asking" ] || fail "pty: the window is not the installed prompt"
[ "$(awk '{print $7}' "/proc/$asking/stat")" = 0 ] || fail "pty: the prompt has a terminal"
kill "$asking"
wait_client pty
grep -qF "uidriver: done wait-status=$failed_install" "$work/pty.log" || fail "pty: no \"$failed_install\""
! grep -qi 'password' "$work/prompts/typescript" || fail "pty: sudo asked on the terminal"
[ "$(installed)" = "velmorand-client $version-1" ] || fail "pty: the root holds $(installed)"
ok "started from a terminal"

# The right password: installed, and the client restarts from the new program file.
answers "password=$password,key=Return"
start_client right gear,maj,install setsid SUDO_ASKPASS="$work/askpass"
wait_client right
wait "$client" || fail "right: the client ended with status $?"
[ "$(prompts)" = 1 ] || fail "right password: $(prompts) prompts"
[ "$(installed)" = "velmorand-client $next-1" ] || fail "right: the root holds $(installed)"
grep -qE "^-U --noconfirm /var/tmp/velmorand-update-[A-Za-z0-9]{6}/[^ ]+\.pkg\.tar\.zst$" "$work/sudo.args" ||
    fail "sudo ran pacman $(cat "$work/sudo.args")"
restarted=
wait_for 300 eval 'restarted=$(pids_running "$program"); [ -n "$restarted" ]' || fail "right: no restarted client"
for pid in $restarted; do kill "$pid"; done
ok "right password"

# The removal from Options, with the right password, on a Wayland session without X11: sudo
# gets an empty DISPLAY, and the prompt draws on Wayland (a headless weston of the user's).
mkdir -m 0700 "$work/runtime"
chown "$user:" "$work/runtime"
(cd / && exec runuser -u "$user" -- env -i XDG_RUNTIME_DIR="$work/runtime" weston \
    --backend=headless-backend.so --socket=wayland-test --idle-time=0 \
    --log="$work/runtime/weston.log" >/dev/null 2>&1 </dev/null) &
started+=($!)
wait_for 200 test -S "$work/runtime/wayland-test" || fail "weston did not start"
answers "password=$password,key=Return"
start_client removal gear,uninstall,confirm wayland SUDO_ASKPASS="$work/askpass"
wait_for 900 grep -qF 'uidriver: dialog "Terminé": Velmorand Client a été désinstallé.' "$work/removal.log" ||
    fail "removal: no \"Terminé\""
check_prompt_texts "Désinstallation de Velmorand Client."
grep -qx 'uidriver: platform wayland' "$work/removal.log" || fail "removal: the client is not on Wayland"
grep -qx 'uidriver: platform wayland' "$work/prompts/log" || fail "removal: the prompt is not on Wayland"
[ "$(tail -n 1 "$work/sudo.args")" = "-R --noconfirm velmorand-client" ] || fail "removal: sudo ran pacman $(tail -n 1 "$work/sudo.args")"
[ "$(installed)" = none ] || fail "removal: the root holds $(installed)"
kill "$client"  # the client goes on after a removal until closed
ok "removal, on Wayland"

# The password went to sudo only: not in any output, log or the command's environment.
for file in "$work"/*.log "$work/prompts/log" "$work/prompts/typescript" "$work/pacman.env" \
    "$work/home/.local/share/velmorand-client/update.log"; do
    [ -e "$file" ] || continue
    ! grep -qF "$password" "$file" || fail "the password is in $file"
done
echo "6 passed, 0 failed"
