# Sourced by the shell tests: a private working directory ($work, named after $work_name),
# removed at exit together with every process whose pid the test adds to `started`; `fail`,
# which shows the end of every log in $work; and `wait_for`.
work=$(mktemp -d "/tmp/velmorand-${work_name:-test}.XXXXXX")
started=()
cleanup() {
    local pid
    set +e  # a process that ended meanwhile must not turn a passing run into a failure
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    local log
    for log in "$work"/*.log; do
        [ -s "$log" ] && { echo "--- $(basename "$log" .log) output" >&2; tail -n 40 "$log" >&2; }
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
