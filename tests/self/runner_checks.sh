#!/usr/bin/env bash
# The suite's own promises, seen from outside a_tests:
#   runner_checks.sh OPTIONS-FILE ends-with-runner   a child dies with a runner killed mid-case
#   runner_checks.sh OPTIONS-FILE sigchld-ignored    a runner that inherits SIGCHLD ignored still sees its children end
#   runner_checks.sh OPTIONS-FILE no-scratch-left    no scratch folder outlasts a runner ended mid-case
#   runner_checks.sh OPTIONS-FILE no-cgroup-left     no case cgroup outlasts a runner ended mid-case (root's)
#   runner_checks.sh OPTIONS-FILE orphaned-script    a script case whose runner (ctest) is killed
#                                                    ends at once, and cleans up
#   runner_checks.sh OPTIONS-FILE hold-ends-all      nothing that a case started outlives its hold
#                                                    (a_hold, beside a_tests), whatever it does
# The file gives tests (a_tests), patience (the launcher's, in seconds: how
# long one wait may last) and observe (a_observe, the check library's
# looks).
# Run under a_hold, as CTest runs it: the check and the runners it watches
# share a PID namespace whose init is the hold's, so that a runner can be
# killed while the check looks on, and whatever a runner of a wrong build
# leaves ends with the check. Where a case it watches skips, it skips.
set -u
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/../harness/lib.sh"
tests="" patience="" observe=""
read_options "${1:?usage: runner_checks.sh OPTIONS-FILE MODE}" tests patience observe

if [ -z "${A_TEST_HELD_RUN:-}" ]; then
    echo "$0: run it under a_hold (beside a_tests), as CTest does, so that what its runners start ends with it" >&2
    exit 2
fi
# Each within its deadline, whatever its waits add up to: past it, it says
# what was under way and ends, and its clean-up ends what it started: the
# hold it watches, if any.
doing=$2 hold="" holder="" made=()
# shellcheck disable=SC2317 # run by clean_up
end_holds() {
    local e
    [ -z "$hold" ] || kill -KILL "$hold" 2>/dev/null
    [ -z "$holder" ] || kill -KILL "$holder" 2>/dev/null
    # The cgroups it made in the machine's root, and the one a killed hold left.
    for e in "${made[@]}"; do [ ! -d "$e" ] || rmdir "$e"; done
}
# The check's folder, base, for its own files and its runners' TMPDIR: their
# PIDs are the namespace's, so their folders, and the sweeps that look for
# stale ones, stay in it. Named for the hold, as a held runner's are, so that
# a sweep with the host's view keeps it while the hold lives.
case_scratch end_holds
base=$scratch
export TMPDIR=$base
unset A_TEST_HELD_RUN A_TEST_HELD_PIDNS

# skip_if_skipped LOG: where the runner whose output LOG holds skipped its
# case, skips with the case's reason.
skip_if_skipped() {
    grep -q '^\[  SKIPPED \]' "$1" || return 0
    skip within "the case it watches skipped: $(grep -A1 ': Skipped$' "$1" | tail -n 1)"
}

# ---- ends-with-runner: a child dies with a runner killed mid-case.
ends_with_runner() {
    local runner child="" p state=""
    "$tests" --gtest_filter='Invoked/Under.ChangesNothing/Plain' >"$base/runner.log" 2>&1 &
    runner=$!
    for _ in $(seq 2000); do
        for p in $(pgrep -P "$runner"); do
            case "$(readlink "/proc/$p/exe" 2>/dev/null)" in */a) child=$p ;; esac
        done
        [ -n "$child" ] && break
        sleep 0.005
    done
    if [ -z "$child" ]; then
        kill -KILL "$runner" 2>/dev/null
        wait "$runner" 2>/dev/null
        skip_if_skipped "$base/runner.log"
        echo "FAIL: no child of the runner was seen"
        exit 1
    fi
    # Stopped, the runner cannot end the child itself; killed, it never will.
    kill -STOP "$runner"
    kill -KILL "$runner"
    wait "$runner" 2>/dev/null
    for _ in $(seq 1000); do
        state=$(stat_field "$child" 3)
        if [ -z "$state" ] || [ "$state" = Z ]; then
            echo "the child $child ended with its runner"
            exit 0
        fi
        sleep 0.01
    done
    kill -KILL "$child"
    echo "FAIL: the child $child outlived its runner (state $state)"
    exit 1
}

# ---- sigchld-ignored: a runner that inherits SIGCHLD ignored still sees
# its children end. A hang here is the failure: one wait would last the
# whole patience.
sigchld_ignored() {
    if timeout $((patience - 5)) env --ignore-signal=CHLD "$tests" --gtest_filter='Lifetime/Terminated.*SIGTERM' \
        >"$base/runner.log" 2>&1; then
        cat "$base/runner.log"
        skip_if_skipped "$base/runner.log"
        exit 0
    fi
    cat "$base/runner.log"
    echo "FAIL: started with SIGCHLD ignored, the case did not pass"
    exit 1
}

# ---- no-scratch-left, no-cgroup-left: no scratch folder, and no case
# cgroup, outlasts a runner ended mid-case. The runners' TMPDIR is $tmp, the
# check's own. Each runs under a hold of its own, as CTest runs it: hold,
# that hold's PID, which names the runner's folders and cgroups; runner, the
# runner. kind: scratch or cgroup, what is looked at; where: its folder
# ($tmp, or the cgroups' root where a case makes its own); ns: the inode of
# this PID namespace, which a case cgroup's name gives.
kind="" where="" ns=$(stat -L -c %i /proc/self/ns/pid)
# A case that holds one: a scratch folder, or a cgroup with a CPU quota.
held_case() { [ "$kind" = scratch ] && echo 'Stdio/Under.ChangesNothing/*' || echo 'Quota/Quota.OneRuleJudgesBothSides/Spinning'; }
# named_for PID: the entries of where named for the run PID of this
# namespace.
named_for() {
    if [ "$kind" = scratch ]; then compgen -G "$where/a-test-$1.*"; else compgen -G "$where/a-test-$1.pidns-$ns.*"; fi
}
# make_entry NAME, remove_entry NAME: an entry of where (for a cgroup, an
# empty group).
make_entry() { mkdir "$where/$1" && made+=("$where/$1"); }
remove_entry() { if [ "$kind" = scratch ]; then rm -rf "${where:?}/$1"; else rmdir "$where/$1"; fi; }

# shellcheck disable=SC2317 # called by wait_until
stopped() { [ "$(stat_field "$1" 3)" = T ]; }
# PID START: gone, a zombie, or the PID another process's (its start time,
# proc(5) field 22, differs).
# shellcheck disable=SC2317 # called by wait_until
ended() { [ "$(stat_field "$1" 22)" != "$2" ] || [ "$(stat_field "$1" 3)" = Z ]; }
# A held runner that repeats the held case, stopped at a moment when it
# holds what is looked at; its children in $children, as PID:START.
runner_holding() {
    local end=$((SECONDS + patience)) init
    TMPDIR=$tmp env --default-signal=INT,TERM,HUP "$(dirname "$tests")/a_hold" "$tests" \
        --gtest_filter="$(held_case)" --gtest_repeat=-1 >"$base/runner.log" 2>&1 &
    hold=$! runner=""
    while ((SECONDS < end)) && kill -0 "$hold" 2>/dev/null; do
        if [ -z "$runner" ]; then
            init=$(pgrep -P "$hold") && runner=$(pgrep -P "$init") || runner=""
        fi
        if [ -n "$runner" ]; then
            kill -STOP "$runner"
            wait_until "$patience" stopped "$runner" || break
            children=$(for c in $(pgrep -P "$runner"); do echo "$c:$(stat_field "$c" 22)"; done)
            named_for "$hold" >/dev/null && [ -n "$children" ] && return 0
            kill -CONT "$runner"
        fi
        sleep 0.01
    done
    # Not seen holding one: it goes, so that the next try's runner is the
    # only one.
    kill -KILL "$hold" 2>/dev/null
    wait "$hold" 2>/dev/null
    hold="" runner=""
    # A hold within this one, refused: it ran nothing.
    if grep -q '^SKIPPED: ' "$base/runner.log"; then
        grep '^SKIPPED: ' "$base/runner.log"
        exit "$SKIP"
    fi
    skip_if_skipped "$base/runner.log"
    return 1
}
# ended_by_signal SIG: a held runner holding one, its hold sent SIG, ends by
# it, and its hold as it did; neither leaves it nor a child, and what is
# named for a run still alive stays.
ended_by_signal() {
    local sig=$1 rc=0 left c live=a-test-$$.pidns-$ns.live
    runner_holding || { fail "no runner was seen holding a $kind"; return 1; }
    make_entry "$live"
    kill -"$sig" "$hold"
    kill -CONT "$runner"
    wait_child "$patience" "$hold" || rc=$?
    left=$(named_for "$hold" | xargs -r -n1 basename | tr '\n' ' ')
    hold="" runner=""
    [ "$rc" = $((128 + $(kill -l "$sig"))) ] || fail "SIG$sig: the hold ended with $rc, not as its runner ended, by the signal"
    [ -z "$left" ] || fail "SIG$sig left $left"
    [ -d "$where/$live" ] || fail "SIG$sig: $live, a live run's $kind, was removed"
    for c in $children; do
        wait_until "$patience" ended "${c%:*}" "${c#*:}" || fail "SIG$sig: the runner's child ${c%:*} outlived it"
    done
    [ "$failures" -gt 0 ] || echo "SIG$sig: the runner ended by it and left no $kind"
    remove_entry "$live"
}
# SIGKILL to the hold leaves it; the next run removes it, and only what
# belongs to runs that are gone: not this script's, nor what is not named
# for a run, nor (a cgroup) a run's of another PID namespace, whose PID this
# one cannot see.
swept_after_sigkill() {
    local held gone theirs="" rc=0 left kept e
    runner_holding || { fail "no runner was seen holding a $kind"; return 1; }
    held=$(named_for "$hold") gone=$hold
    [ "$kind" = scratch ] || made+=("$held")
    kill -KILL "$hold"
    wait "$hold" 2>/dev/null
    hold="" runner=""
    kept=("a-test-$$.pidns-$ns.live" a-test-x.other "x-test-$gone.other")
    if [ "$kind" = cgroup ]; then
        kept+=("a-test-$gone.pidns-1.other")
    elif [ "$(id -u)" = 0 ]; then
        # Another user's folder stays, whoever its PID was; only root can
        # make one, and elsewhere the sticky /tmp keeps it anyway.
        theirs=a-test-$gone.theirs
        mkdir "$where/$theirs" && chown 65534:65534 "$where/$theirs" && kept+=("$theirs")
    else
        echo "not checked as user $(id -u): another user's folder, which only root can make"
    fi
    for e in "${kept[@]}"; do make_entry "$e"; done
    [ -d "$held" ] || fail "SIGKILL: $held was not left, though nothing could remove it"
    # The next run: a runner of its own (which sweeps at its first scratch
    # folder), or a held one (whose hold sweeps as it starts).
    if [ "$kind" = scratch ]; then
        TMPDIR=$tmp timeout "$patience" "$tests" --gtest_filter="$(held_case)" >/dev/null || rc=$?
    else
        TMPDIR=$tmp timeout "$patience" "$(dirname "$tests")/a_hold" true || rc=$?
    fi
    [ "$rc" = 0 ] || fail "the next run ended with $rc"
    [ ! -e "$held" ] || fail "after the next run, $held is still there"
    for e in "${kept[@]}"; do
        [ -e "$where/$e" ] || fail "the next run removed $e, which is not a gone run's of this namespace"
        remove_entry "$e"
    done
    [ "$failures" -gt 0 ] || echo "SIGKILL: the next run removed what it left, and nothing else"
}
no_left() {
    kind=$1
    tmp=$(new_scratch folder) hold="" runner=""
    where=$tmp
    if [ "$kind" = cgroup ]; then
        where=/sys/fs/cgroup
        [ ! -f /sys/fs/cgroup/cpu/cpu.cfs_quota_us ] || where=/sys/fs/cgroup/cpu
    fi
    for sig in INT TERM HUP; do
        ended_by_signal "$sig" || break
    done
    swept_after_sigkill
    exit $((failures > 0))
}

# ---- orphaned-script: a script case whose runner is killed (as ctest, sent
# SIGTERM or SIGKILL, leaves its cases running) ends within seconds, by its
# own doing, and its clean-up runs: the step under way ends, and its
# scratch goes.
orphaned_script() {
    local script=$base/case.sh runner child="" made step_child
    cat >"$script" <<EOF
. "$(cd "$(dirname "$0")/../harness" && pwd)/lib.sh"
case_scratch :
echo "\$scratch" >"$base/made"
step 600 "a wait as long as a guest's boot" sleep 600
EOF
    # Its runner: a shell of its own, so that it has one to lose, reading
    # its output through a pipe, as ctest does, which no one reads once the
    # runner and its reader are killed.
    A_TEST_DEADLINE=500 bash -c 'bash "$1" 2>&1 | cat >"$2"' runner "$script" "$base/case.log" &
    runner=$!
    # shellcheck disable=SC2317 # called by wait_until
    started() { [ -s "$base/made" ] && pgrep -f "^sleep 600$" >/dev/null; }
    wait_until "$patience" started || { fail "the script case never reached its step: $(cat "$base/case.log")"; return; }
    child=$(pgrep -P "$runner" -x bash) made=$(cat "$base/made") step_child=$(pgrep -f "^sleep 600$")
    kill -KILL "$runner" $(pgrep -P "$runner" -x cat)
    wait "$runner" 2>/dev/null
    # shellcheck disable=SC2317 # called by wait_until
    gone() { [ -z "$(stat_field "$child" 3)" ] && [ ! -e "$made" ] && [ -z "$(stat_field "$step_child" 3)" ]; }
    if wait_until 10 gone; then
        echo "its runner and the reader of its output killed, the script case ended and cleaned up"
    else
        fail "10 s after its runner was killed:$(
            [ -z "$(stat_field "$child" 3)" ] || echo " the script runs on;"
            [ -z "$(stat_field "$step_child" 3)" ] || echo " its step runs on;"
            [ ! -e "$made" ] || echo " its scratch $made is still there")"
    fi
    exit $((failures > 0))
}

# ---- hold-ends-all: nothing that a case started outlives its hold.
# a_escape's copies, from a path of this run's own, so that only they are
# looked for: each way out, with the hold killed by SIGKILL, and with a
# first process that ends as a case that passed or failed would.

# The running copies' PIDs. The same file as theirs (-ef, the shell's own
# test): a look at every process, many times over, on a loaded machine.
copies() {
    local p
    for p in /proc/[0-9]*; do
        [ "$p/exe" -ef "$tmp/a_escape" ] && echo "${p#/proc/}"
    done
}
# shellcheck disable=SC2317 # called by wait_until
running_or_ended() { [ "$(copies | wc -l)" -ge "$1" ] || ! kill -0 "$holder" 2>/dev/null; }
# shellcheck disable=SC2317 # called by wait_until
none_left() { [ -z "$(copies)" ]; }
# escape_ends MODE ENDING: a_escape MODE under a hold that ENDING ends
# (SIGKILL to the hold, or its first process's "exit N") leaves nothing.
escape_ends() {
    local mode=$1 ending=$2 rc=0 p
    # shellcheck disable=SC2086 # ending holds its words
    "$(dirname "$tests")/a_hold" "$tmp/a_escape" "$mode" ${ending#SIGKILL} </dev/null >"$tmp/hold.log" 2>&1 &
    holder=$!
    if ! wait_until "$patience" running_or_ended "$([ "$mode" = fork ] && echo 1 || echo 2)"; then
        fail "$mode, $ending: no copy was seen running"
    elif ! kill -0 "$holder" 2>/dev/null && grep -q '^SKIPPED: ' "$tmp/hold.log"; then
        # A hold within this one, refused: it ran nothing.
        wait "$holder" 2>/dev/null
        holder=""
        grep '^SKIPPED: ' "$tmp/hold.log"
        exit "$SKIP"
    fi
    if [ "$ending" = SIGKILL ]; then
        kill -KILL "$holder"
    else
        for p in $(copies); do kill -USR1 "$p"; done # the first process exits; the copy ignores it
    fi
    wait_child "$patience" "$holder" || rc=$?
    holder=""
    if [ "$ending" != SIGKILL ] && [ "$rc" != "${ending#exit }" ]; then
        fail "$mode, $ending: the hold ended with $rc"
    fi
    if wait_until "$patience" none_left; then
        echo "$mode, $ending: nothing was left"
    else
        fail "$mode, $ending: left running: $(copies | tr '\n' ' ')"
        for p in $(copies); do kill -KILL "$p"; done
    fi
}
hold_ends_all() {
    tmp=$base holder=""
    cp "$(dirname "$tests")/a_escape" "$tmp/a_escape"
    for mode in user effective-group no-parent-death-signal session pid-namespace fork; do
        for ending in SIGKILL "exit 0" "exit 1"; do
            [ "$mode" != fork ] || [ "$ending" = "exit 0" ] || continue # its first process ends at once
            escape_ends "$mode" "$ending"
        done
    done
    exit $((failures > 0))
}

case $2 in
ends-with-runner) ends_with_runner ;;
sigchld-ignored) sigchld_ignored ;;
no-scratch-left) no_left scratch ;;
no-cgroup-left) no_left cgroup ;;
orphaned-script) orphaned_script ;;
hold-ends-all) hold_ends_all ;;
*)
    echo "usage: $0 OPTIONS-FILE ends-with-runner|sigchld-ignored|no-scratch-left|no-cgroup-left|orphaned-script|hold-ends-all" >&2
    exit 2
    ;;
esac
