#!/usr/bin/env bash
# One check of the cgroup v2 machine, judged from the last boot's results
# (machine_case.sh, the case Machine.Boot, which ctest runs first as this
# case's fixture): the check's own lines, and its verdict. Skips as the
# boot skipped, saying why.
#   machine_result.sh OPTIONS-FILE CHECK
# The file gives machine_results; CHECK is the check's name there
# (machine_run.sh).
set -u
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/../harness/lib.sh"
machine_results=""
read_options "${1:?usage: machine_result.sh OPTIONS-FILE CHECK}" machine_results
check=${2:?usage: machine_result.sh OPTIONS-FILE CHECK}

if [ ! -f "$machine_results" ]; then
    echo "FAIL: no results of the machine's boot in $machine_results: Machine.Boot, which ctest runs first, failed before them"
    exit 1
fi
read -r first <"$machine_results"
case $first in
"SKIPPED: "*)
    key=${first#SKIPPED: } key=${key%%:*}
    skip "$key" "the machine's boot skipped: ${first#SKIPPED: "$key": }"
    ;;
esac

# The check's lines are those since the result before its own.
lines=() verdict=""
while IFS= read -r line; do
    case $line in
    "ok "[0-9]*" - $check" | "ok "[0-9]*" - $check # "* | "not ok "[0-9]*" - $check: "*)
        verdict=$line
        break
        ;;
    "ok "[0-9]* | "not ok "[0-9]*) lines=() ;;
    "    "*) lines+=("${line#    }") ;;
    esac
done <"$machine_results"
((${#lines[@]} == 0)) || printf '%s\n' "${lines[@]}"
case $verdict in
"") echo "FAIL: the machine's boot gave no result for '$check'"; exit 1 ;;
"not ok "*) echo "FAIL: $check: ${verdict#not ok * - "$check": }"; exit 1 ;;
*" # SKIP"*) echo "FAIL: $check skipped in the machine, which gives each check all it needs: $verdict"; exit 1 ;;
*) echo "$check: passed in the machine"; exit 0 ;;
esac
