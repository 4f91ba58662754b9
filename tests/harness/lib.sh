# Shell helpers of the suite's scripts and of .ci/readme: sourced, not run.
# shellcheck shell=bash

# The exit status that CTest counts as a skip (SKIP_RETURN_CODE).
# shellcheck disable=SC2034 # for the scripts that source this
SKIP=77

# Field N of /proc/PID/stat from 3 on, numbered as in proc(5) (3 the state,
# 6 the session, 14 utime), counted after the name, which may hold spaces and
# parentheses. Nothing where the process is gone.
stat_field() {
    local n=$2 rest
    rest=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    rest=${rest##*) }
    # shellcheck disable=SC2086 # split into the fields after the name
    set -- $rest
    ((n >= 3 && n - 2 <= $#)) || return 0
    shift $((n - 3))
    echo "$1"
}

# wait_until SECONDS CMD...: polls CMD until it succeeds; fails once SECONDS
# have passed without.
wait_until() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.02
    done
}

# spins PID [SECONDS]: runnable, and its user time grows within SECONDS
# (10 unless given); says what it saw where not.
# shellcheck disable=SC2317 # called by wait_until
user_time_grew() {
    local now
    now=$(stat_field "$1" 14)
    [ -n "$now" ] && [ "$now" -gt "$2" ] && [ "$(stat_field "$1" 3)" = R ]
}
spins() {
    local pid=$1 before
    before=$(stat_field "$pid" 14)
    [ -n "$before" ] || { echo "process $pid is gone"; return 1; }
    wait_until "${2:-10}" user_time_grew "$pid" "$before" && return 0
    echo "process $pid: state $(stat_field "$pid" 3), user time $(stat_field "$pid" 14) ticks, $before before"
    return 1
}

# wait_child SECONDS PID: waits for PID, a child of this shell, to end; its
# status, or 124 where it had not ended within SECONDS and was then killed
# (SIGKILL to it and its process group). Polling kill -0 instead would take
# a reaped child's PID, reused by another process, for the child.
wait_child() {
    local limit=$1 pid=$2 rc=0 late timer
    late=$(mktemp -t "a-test-$$.XXXXXX")
    (
        trap - INT TERM HUP EXIT
        read -r -t "$limit" <> <(:)
        echo late >"$late"
        kill -KILL -- "-$pid" "$pid" 2>/dev/null
    ) &
    timer=$!
    wait "$pid" || rc=$?
    # SIGKILL: a subshell signalled just after its fork may still run the
    # traps it inherited from this shell, and so this shell's clean-up.
    { kill -KILL "$timer" && wait "$timer"; } 2>/dev/null
    [ -s "$late" ] && rc=124
    rm -f "$late"
    return "$rc"
}
