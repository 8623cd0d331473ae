# Shell helpers of the end-to-end tests (sourced).

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_for() {
    local tenths=$1
    shift
    for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
    return 1
}

# True while the process runs (a process that ended but was not yet reaped does not count).
running() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# The pids of the processes whose program file is $1.
pids_running() {
    local exe
    for exe in /proc/[0-9]*/exe; do
        [ "$(readlink "$exe" 2>/dev/null)" = "$1" ] && basename "$(dirname "$exe")"
    done
    return 0
}

# The arguments PKGDIR VERSION DEVSERVER UIDRIVER PORT of the tests that update the installed
# client from N to N+1, and the two packages.
read_update_args() {
    pkgdir=$1
    version=$2
    devserver=$3
    driver=$4
    port=$5
    next=$(echo "$version" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
    old_pkg="$pkgdir/velmorand-client-$version-1-x86_64.pkg.tar.zst"
    new_pkg="$pkgdir/velmorand-client-$next-1-x86_64.pkg.tar.zst"
}

# The dev server offering N+1 on the port (further dev-server options as arguments), and a
# private Xvfb whose display lands in $display; both noted in `started`, logs in $work (needs
# `fail`).
start_server_and_display() {
    "$devserver" --port "$port" --offer-version "$next" --package "$new_pkg" "$@" \
        >"$work/devserver.log" 2>&1 &
    started+=($!)
    wait_for 300 grep -q 'listening' "$work/devserver.log" || fail "the dev server did not start on port $port"
    # -noreset, as a desktop's X server: otherwise the server resets when its last client goes,
    # and the client started by the update, connecting just as the old one quits, is refused.
    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
    started+=($!)
    wait_for 100 test -s "$work/display" || fail "Xvfb did not start"
    display=":$(cat "$work/display")"
}

# A temporary pacman root under $work holding version N (the old package), with an empty
# $work/home and $work/bin for the stand-ins; sets root, db and program.
install_old_into_root() {
    root=$work/root
    db=$root/var/lib/pacman
    program=$root/usr/lib/velmorand-client/velmorand-client
    mkdir -p "$db" "$root/var/cache/pacman" "$work/home" "$work/bin"
    pacman --root "$root" --dbpath "$db" --cachedir "$root/var/cache/pacman" --noconfirm \
        -U --noscriptlet -dd "$old_pkg" >/dev/null
}

# Writes at $1 a `pacman` for the client's `pacman -Q`: it reads the temporary root's database.
write_query_pacman() {
    cat >"$1" <<EOS
#!/bin/sh
exec /usr/bin/pacman --root "$root" --dbpath "$db" "\$@"
EOS
    chmod 755 "$1"
}
