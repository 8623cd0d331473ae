# Sourced by the desktop tests: a private working directory, cleaned up with every process
# started, a private D-Bus session bus, and the dev server on a free port.
work=$(mktemp -d /tmp/velmorand-desktop.XXXXXX)
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    local log
    for log in "$work"/*.log; do
        [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 40 "$log" >&2; }
    done
    exit 1
}
# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_for() {
    local tenths=$1
    shift
    for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
    return 1
}

# A session bus of the test's own: nothing is activated on it, only what the test starts.
start_bus() {
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=3 3>"$work/bus.address" \
        >"$work/dbus.log" 2>&1 &
    started+=($!)
    wait_for 100 test -s "$work/bus.address" || fail "the session bus did not start"
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")
    export DBUS_SESSION_BUS_ADDRESS
}

# The dev server on a port the system picks; sets base_url and ws_url.
start_devserver() {
    "$devserver" --port 0 "$@" >"$work/devserver.log" 2>&1 &
    started+=($!)
    wait_for 300 grep -q 'listening on' "$work/devserver.log" || fail "the dev server did not start"
    base_url=$(sed -n 's/^devserver: listening on //p' "$work/devserver.log")
    ws_url="ws://${base_url#http://}/ws"
}
