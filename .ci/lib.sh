# What the CI scripts share: sourced, not run.
# shellcheck shell=bash
# shellcheck source=tests/harness/lib.sh
. tests/harness/lib.sh

# The skips of a test command run that leaves the guests out
# (A_TEST_GUESTS=off, as docs/testing.md says), as NAME: KEY: (extended regular
# expressions; the keys are tests/harness/skip-keys'), which CI allows there
# and nowhere else.
guests_left_out() {
    echo '^Kernel\.[^:]+: guests-off: '
    echo '^(Machine\.Boot|Container\.OnCgroupV2\.[^:]+|Systemd\.[^:]+): guests-off: '
}
# skips_not_allowed LOG [PATTERN...]: the skips that the test command's log
# LOG lists (tests/harness/skipped.sh) and no PATTERN allows.
skips_not_allowed() {
    local log=$1
    shift
    sed -n 's/^skipped: //p' "$log" | grep -vE -f <(printf '%s\n' "$@" '^$') || :
}

# ctest, failing where a case was skipped as well as where one failed: CI's
# machine gives every case what it needs. Four times as many cases as
# processors, as the README's command runs them: most of a case's time is a
# window it waits out. The compiler rows, whose cases are the shortest, run
# eight times as many (ctest_per_processor=8; HACKING.md has the figures).
ctest_per_processor=4
run_ctest() {
    local log rc=0
    log=$(mktemp)
    ctest "$@" --no-tests=error --output-on-failure -j "$((ctest_per_processor * $(nproc)))" 2>&1 | tee "$log" || rc=1
    if [ "$rc" = 0 ] && grep -q '(Skipped)' "$log"; then
        echo "skipped cases: in CI every case must run"
        rc=1
    fi
    rm -f "$log"
    return "$rc"
}

# a_observe, whose spins-in-user-code is the check that runs() and
# .ci/readme ask of the copies they start: gcc-release's, built on its own
# where need be, or one already built that A_CI_OBSERVE names.
observe=${A_CI_OBSERVE:-$PWD/build-gcc-release/tests/a_observe}
build_observe() {
    if [ -n "${A_CI_OBSERVE:-}" ]; then
        [ -x "$A_CI_OBSERVE" ] || { echo "A_CI_OBSERVE names $A_CI_OBSERVE, which is not built"; return 1; }
        return 0
    fi
    cmake --preset gcc-release >/dev/null && cmake --build --preset gcc-release --target a_observe >/dev/null
}

# runs PATH: started, it spins; then it is killed.
runs() {
    local pid rc=0
    "$1" </dev/null &
    pid=$!
    spins_in_user_code "$pid" || { echo "$1 does not spin"; rc=1; }
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return "$rc"
}

# nothing_runs_from DIR: no process runs an executable from DIR (a build
# folder) once its cases are over: what they started ended with them.
nothing_runs_from() {
    local dir p exe left=""
    dir=$(cd "$1" && pwd -P)
    for p in /proc/[0-9]*; do
        exe=$(readlink "$p/exe" 2>/dev/null) || continue
        case $exe in "$dir"/*) left="$left ${p#/proc/}:$exe" ;; esac
    done
    [ -z "$left" ] || { echo "still running from $1:$left"; return 1; }
}

# cpus LIST: each processor of a list as taskset writes it (0-3,8), a line
# each.
cpus() {
    local part
    for part in ${1//,/ }; do
        if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
    done
}
