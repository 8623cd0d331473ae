#!/usr/bin/env bash
# Runs the client under a private Xvfb display, saves a picture of one of its windows, then ends
# the client. Usage: screenshot.sh WHAT OUT.png (QT_SCALE_FACTOR=2 in the environment for a
# picture at twice the pixel density)
#   main           the main window
#   options        the Options window (opened with the gear)
#   update         the update window while it installs
#   update-failed  the update window after a failed install
#   askpass        the password prompt sudo shows through velmorand-askpass, for an update
# CLIENT names another program file to run (an installed one, say). The Options and update
# pictures need the dev build with its tests (the window driver) and port 8877 free: they start
# the dev server there, offering the next version, and a stand-in `sudo` that never installs
# anything (it waits, or refuses). The prompt's picture needs the window driver only: it runs
# the prompt alone, as sudo would.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-main}
out=${2:-$repo/screenshots/$what.png}
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
bin=$repo/build/dev/bin
# The program itself (not bin/'s launcher, a shell script), as the driver is preloaded into it.
program=$repo/build/dev/lib/velmorand-client
driver=$repo/build/dev/lib/libvelmorand-uidriver.so

case "$what" in
    main) ;;
    options) steps="gear,grab=optionsWindow:$out,quit" ;;
    update) steps="gear,maj,install,wait-status=Installation…,grab=updateWindow:$out,quit" ;;
    update-failed) steps="gear,maj,install,wait-idle,grab=updateWindow:$out,quit" ;;
    askpass) steps="password=exemple,grab=askpassWindow:$out,key=Escape" ;;
    *) echo "unknown window: $what" >&2; exit 2 ;;
esac

work=$(mktemp -d /tmp/velmorand-shot.XXXXXX)
started=()
cleanup() {
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    # The stand-in sudo of the "update" picture is still waiting, and its update's directory
    # (named in what it was asked) still there.
    if [ -s "$work/sudo.pid" ]; then kill "$(cat "$work/sudo.pid")" 2>/dev/null || true; fi
    if [ -s "$work/sudo.args" ]; then
        dir=$(sed -n 's|^pacman -U --noconfirm \(/var/tmp/velmorand-update-[A-Za-z0-9]\{6\}\)/[^/]*$|\1|p' "$work/sudo.args")
        [ -z "$dir" ] || rm -rf "$dir"
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# With QT_SCALE_FACTOR (2 for a HiDPI picture) the screen grows with the windows.
screen=$(awk -v f="${QT_SCALE_FACTOR:-1}" 'BEGIN { printf "%dx%dx24", 1280 * f, 900 * f }')
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
started+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
# A runtime directory of its own and no session bus: a client already running on this desktop
# would take the start over instead of opening the window to photograph.
mkdir -m 0700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
unset DBUS_SESSION_BUS_ADDRESS

if [ "$what" = main ]; then
    # Started from / so that the logo is found beside the program, as when started from a menu.
    (cd / && exec "${CLIENT:-$program/velmorand-client}") &
    started+=($!)
    title="Velmorand - Client"
    window=
    for _ in $(seq 200); do
        window=$(xwininfo -root -tree 2>/dev/null | awk -v t="\"$title\"" 'index($0, t) {print $1; exit}')
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "the window \"$title\" did not appear" >&2
        exit 1
    fi
    sleep 1.5  # let the first frames paint
    import -display "$DISPLAY" -window "$window" "$out"
    echo "screenshot saved: $out"
    exit 0
fi

[ -f "$driver" ] || { echo "missing $driver: build the dev preset with its tests" >&2; exit 1; }
version=$(sed -n 's/^project(velmorand-client VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
next=$(echo "$version" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')

if [ "$what" = askpass ]; then
    # As sudo starts it for the client: sudo's prompt line (here as a French locale writes it)
    # as the argument, the reason from the client in the environment.
    timeout 60 env VELMORAND_ASKPASS_REASON="Installation de la version $next de Velmorand Client." \
        LD_PRELOAD="$driver" VELMORAND_UIDRIVER_STEPS="$steps" \
        "$program/velmorand-askpass" "[sudo] Mot de passe de marie : " >/dev/null 2>"$work/prompt.log" || true
    if ! grep -q "uidriver: done grab" "$work/prompt.log"; then
        cat "$work/prompt.log" >&2
        echo "no picture of the password prompt" >&2
        exit 1
    fi
    echo "screenshot saved: $out"
    exit 0
fi
"$bin/velmorand-devserver" --port 8877 --offer-version "$next" >"$work/devserver.log" 2>&1 &
started+=($!)
for _ in $(seq 300); do grep -q listening "$work/devserver.log" && break; sleep 0.1; done
grep -q listening "$work/devserver.log" || { cat "$work/devserver.log" >&2; echo "is port 8877 free?" >&2; exit 1; }

mkdir -p "$work/bin" "$work/home"
if [ "$what" = update ]; then tail='exec sleep 60'; else tail='exit 1'; fi
cat >"$work/bin/sudo" <<EOF
#!/bin/sh
echo \$\$ >"$work/sudo.pid"
printf '%s\n' "\$*" >>"$work/sudo.args"
$tail
EOF
chmod +x "$work/bin/sudo"

# The driver clicks through the windows, saves the picture and quits the client.
(cd / && exec timeout 60 env HOME="$work/home" \
    PATH="$work/bin:$PATH" LD_PRELOAD="$driver" VELMORAND_UIDRIVER_STEPS="$steps" \
    "${CLIENT:-$program/velmorand-client}" >"$work/client.log" 2>&1) || true
if ! grep -q "uidriver: done grab" "$work/client.log"; then
    grep uidriver "$work/client.log" >&2 || true
    echo "no picture of the $what window" >&2
    exit 1
fi
echo "screenshot saved: $out"
