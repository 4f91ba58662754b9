#!/usr/bin/env bash
# The suite's own promises, seen from outside a_tests:
#   runner_checks.sh A_TESTS ends-with-runner PATIENCE   a child dies with a runner killed mid-case
#   runner_checks.sh A_TESTS sigchld-ignored PATIENCE    a runner that inherits SIGCHLD ignored still sees its children end
# PATIENCE is the launcher's, in seconds: how long one wait may last.
set -u
tests=$1
patience=${3:-30}

# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"

case $2 in
ends-with-runner)
    "$tests" --gtest_filter='Lifetime/Invoked.KeepsSpinningUntilKilled/NoArguments' >/dev/null &
    runner=$!
    child=""
    for _ in $(seq 2000); do
        for p in $(pgrep -P "$runner"); do
            case "$(readlink "/proc/$p/exe" 2>/dev/null)" in */a) child=$p ;; esac
        done
        [ -n "$child" ] && break
        sleep 0.005
    done
    if [ -z "$child" ]; then
        kill -KILL "$runner"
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
    ;;
sigchld-ignored)
    # A hang here is the failure: one wait would last the whole patience.
    if timeout $((patience - 5)) env --ignore-signal=CHLD "$tests" --gtest_filter='Lifetime/Terminated.*SIGTERM'; then
        exit 0
    fi
    echo "FAIL: started with SIGCHLD ignored, the case did not pass"
    exit 1
    ;;
*)
    echo "usage: $0 A_TESTS ends-with-runner|sigchld-ignored PATIENCE" >&2
    exit 2
    ;;
esac
