# Sourced by shell tests after scripttest.sh (it uses $work, `started`, `wait_for` and `fail`).

# A session bus of the test's own: nothing is activated on it, only what the test starts.
sessionbus_config=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bare-bus.conf

start_bus() {
    dbus-daemon --config-file="$sessionbus_config" --address="unix:dir=$work" --nofork \
        --print-address=3 3>"$work/bus.address" \
        >"$work/dbus.log" 2>&1 &
    started+=($!)
    wait_for 100 test -s "$work/bus.address" || fail "the session bus did not start"
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")
    export DBUS_SESSION_BUS_ADDRESS
}
