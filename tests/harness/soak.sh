#!/usr/bin/env bash
# Runs the README's test command RUNS times in a row from one build and
# counts what a single run hides: per case its failures (each with its
# first line), skips and retries, and the spread of its time; per run its
# time, and whatever it left behind. A flake is a case that fails, skips or
# tries again where nothing is wrong, and one run in ten may be all it
# shows. Not a case and not CI's: it takes an hour or more.
#   bash tests/harness/soak.sh [-n RUNS] [-p PROCESSORS] [-l LOAD] [-o DIR]
#     -n RUNS        how many runs (10)
#     -p PROCESSORS  the runs on the first PROCESSORS of this shell's, as a
#                    machine of that many would run them: nproc says so
#     -l LOAD        beside LOAD copies of a on those processors, at the
#                    runs' own priority
#     -o DIR         where each run's log and report and the table go
#                    (build/soak-DATE); the table is DIR/table.txt
#   bash tests/harness/soak.sh -t DIR   the table of DIR's runs, again
# Interrupted, it ends the run under way as Ctrl-C would (SIGINT to its
# process group: ctest waits for its cases, and each cleans up after
# itself), then its load, and tabulates the runs that ended.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

runs=10 processors="" load=0 out="" again=false
usage() { echo "usage: bash tests/harness/soak.sh [-n RUNS] [-p PROCESSORS] [-l LOAD] [-o DIR] | -t DIR" >&2; exit 2; }
while getopts n:p:l:o:t: option; do
    case $option in
    n) runs=$OPTARG ;;
    p) processors=$OPTARG ;;
    l) load=$OPTARG ;;
    o) out=$OPTARG ;;
    t) out=$OPTARG again=true ;;
    *) usage ;;
    esac
done
((OPTIND > $#)) || usage
for n in "$runs" "$load" ${processors:+"$processors"}; do
    [[ $n =~ ^[0-9]+$ ]] || { echo "soak.sh: not a number: $n" >&2; exit 2; }
done
((runs > 0)) || { echo "soak.sh: no runs asked for" >&2; exit 2; }

# soak: RUNS runs of the test command, each one's log, report, time and
# status in out, and what it left behind.
soak() {
    # The test command, as the README gives it after its marker.
    command=$(awk '/^<!-- ci: test -->$/ { marked = 1; next } marked && /^    / { print substr($0, 5); exit }' README.md)
    [ -n "$command" ] || { echo "soak.sh: README.md gives no test command after <!-- ci: test -->" >&2; exit 1; }
    build=build

    pin=()
    if [ -n "$processors" ]; then
        mapfile -t mine < <(cpus "$(taskset -pc $$ | sed 's/.*: //')")
        ((processors >= 1 && processors <= ${#mine[@]})) ||
            { echo "soak.sh: -p $processors: this shell has ${#mine[@]} processor(s)" >&2; exit 2; }
        pin=(taskset -c "$(printf '%s\n' "${mine[@]:0:processors}" | paste -sd,)")
    fi
    out=${out:-$build/soak-$(date +%Y%m%d-%H%M%S)}
    mkdir -p "$out" || exit 1

    # What is under way: the run's process group, and the load. The load's
    # copies die with this shell whatever ends it (a parent-death signal).
    run_group="" spinners=() load_copy=""
    end_load() {
        if ((${#spinners[@]})); then
            kill -KILL "${spinners[@]}" 2>/dev/null
            wait "${spinners[@]}" 2>/dev/null
        fi
        spinners=()
        [ -z "$load_copy" ] || rm -rf "$load_copy"
        load_copy=""
    }
    # end_run: Ctrl-C to the run under way; the cases clean up as they end, so
    # ctest is given time for them (a guest's boot or a quota window may have
    # to end first), then its group is killed.
    end_run() {
        [ -n "$run_group" ] || return 0
        kill -INT -- "-$run_group" 2>/dev/null
        for _ in $(seq 1200); do
            kill -0 -- "-$run_group" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$run_group" 2>/dev/null
        wait "$run_group" 2>/dev/null
        run_group=""
    }
    interrupted=false
    trap 'end_run; end_load' EXIT
    trap 'interrupted=true' INT TERM HUP

    # left_behind BEFORE-FILE: what the run left that was not there before it
    # and is still there 40 s after it (what was ending as it ended, or what
    # a run beside this soak has under way, is gone by then): processes
    # running from the build, the cases' scratch folders, podman's
    # containers and pods named for a case, untagged images.
    snapshot() {
        nothing_runs_from "$build" 2>&1 | sed 's/^still running from [^:]*: *//' | tr ' ' '\n' | sed '/^$/d; s/^/process /'
        ls -d "${TMPDIR:-/tmp}"/a-test-* 2>/dev/null
        if command -v podman >/dev/null; then
            podman ps -a --format '{{.Names}}' | grep '^a-test-' | sed 's/^/container /'
            podman pod ps --format '{{.Name}}' | grep '^a-test-' | sed 's/^/pod /'
            podman images -q --filter dangling=true | sed 's/^/untagged image /'
        fi
    }
    left_behind() {
        local left
        for _ in $(seq 20); do
            left=$(comm -13 <(sort "$1") <(snapshot | sort))
            [ -n "$left" ] || return 0
            sleep 2
        done
        echo "$left"
    }
    echo "soak: $runs run(s)${pin[*]:+, under ${pin[*]}}$( ((load == 0)) || echo ", beside $load copies of a"); in $out"
    echo "soak: $command"
    if ! { cmake -B "$build" >/dev/null && "${pin[@]}" cmake --build "$build" -j "$("${pin[@]}" nproc)" >/dev/null; }; then
        echo "soak.sh: the build failed" >&2
        exit 1
    fi
    # The load from a copy of its own: a process running from the build
    # once a run has ended is one the run left behind.
    load_copy=$(mktemp -d -t a-soak.XXXXXX) && cp "$build/a" "$load_copy/a" || exit 1
    for _ in $(seq "$load"); do
        "${pin[@]}" setpriv --pdeathsig KILL "$load_copy/a" </dev/null &
        spinners+=($!)
    done
    [ "$load" = 0 ] || observe=$build/tests/a_observe spins_in_user_code "${spinners[-1]}" >/dev/null ||
        { echo "soak.sh: the load does not spin" >&2; exit 1; }

    for i in $(seq "$runs"); do
        $interrupted && break
        snapshot >"$out/before-$i"
        rm -f "$build/junit.xml"
        start=$SECONDS
        set -m
        "${pin[@]}" bash -o pipefail -c "$command" </dev/null >"$out/run-$i.log" 2>&1 &
        run_group=$!
        set +m
        wait "$run_group"
        rc=$?
        $interrupted && end_run
        run_group=""
        seconds=$((SECONDS - start))
        if $interrupted; then
            # Its cases failed for the interruption: kept, not counted.
            mv "$out/run-$i.log" "$out/interrupted-$i.log"
            rm -f "$out/before-$i"
            echo "soak: run $i interrupted after $seconds s; its log is $out/interrupted-$i.log"
            break
        fi
        [ ! -f "$build/junit.xml" ] || cp "$build/junit.xml" "$out/run-$i.xml"
        left_behind "$out/before-$i" >"$out/left-$i"
        rm -f "$out/before-$i"
        echo "$i $rc $seconds" >>"$out/runs"
        echo "soak: run $i ended with $rc after $seconds s$([ -s "$out/left-$i" ] && echo "; it left $(wc -l <"$out/left-$i") thing(s) behind")"
    done
    end_load
}
if $again; then
    [ -s "$out/runs" ] || { echo "soak.sh: $out holds no soak's runs" >&2; exit 2; }
else
    soak
fi

[ -s "$out/runs" ] || { echo "soak: no run ended"; exit 1; }
shopt -s nullglob
# The table: from each run's report, every case's status, time and, where
# it failed, its first line (a GoogleTest failure's message, a script's
# first FAIL, else its last words); from each run's log, the skips and
# retries that the command's last step (skipped.sh) lists.
awk '
    function unescape(s) {
        gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
        gsub(/&amp;/, "\\&", s)
        return s
    }
    FILENAME ~ /\/runs$/ { run_rc[$1] = $2; run_s[$1] = $3; n_runs++; next }
    FILENAME ~ /\/left-[0-9]+$/ { r = FILENAME; sub(/.*-/, "", r); left[r] = left[r] "\n    " $0; n_left[r]++; next }
    FILENAME ~ /\.log$/ {
        r = FILENAME; sub(/.*run-/, "", r); sub(/\.log$/, "", r)
        if (sub(/^skipped: /, "")) { name = $0; sub(/: .*/, "", name); skips[name]++; run_skips[r]++; seen[name] = 1 }
        if (sub(/^retried: /, "")) { name = $0; sub(/: .*/, "", name); retries[name]++; run_retries[r]++; seen[name] = 1
            why[++n_why] = "run " r ": retried: " $0 }
        if ($0 ~ /\*\*\*Timeout/) { name = $0; sub(/^.*Test +#[0-9]+: /, "", name); sub(/ \.+.*/, "", name); timed_out[r, name] = 1 }
        next
    }
    # a report
    FNR == 1 { r = FILENAME; sub(/.*run-/, "", r); sub(/\.xml$/, "", r) }
    /<testcase name="/ {
        name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name); name = unescape(name)
        t = $0; sub(/.* time="/, "", t); sub(/".*/, "", t)
        status = $0; sub(/.* status="/, "", status); sub(/".*/, "", status)
        seen[name] = 1
        if (status != "notrun") times[name] = times[name] " " t
        failed = (status == "fail"); first = ""; last = ""; after_failure = 0
        if (failed) { fails[name]++; run_fails[r]++ }
        next
    }
    /<system-out>/ { output = 1; sub(/.*<system-out>/, "") }
    output {
        line = $0; end = sub(/<\/system-out>.*/, "", line); line = unescape(line)
        if (failed && first == "") {
            if (after_failure) first = line
            else if (line ~ /: Failure$/) after_failure = 1
            else if (line ~ /^FAIL: /) first = line
        }
        if (line != "") last = line
        if (end) output = 0
        next
    }
    /<\/testcase>/ && failed {
        if (first == "") first = (r, name) in timed_out ? "out of time (its CTest limit)" : last
        why[++n_why] = "run " r ": failed: " name ": " first
    }
    function spread(list,   n, v, i, j, x) {
        n = split(list, v, " ")
        for (i = 2; i <= n; i++) { x = v[i] + 0; for (j = i - 1; j >= 1 && v[j] + 0 > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
        return n ? sprintf("%7.1f %7.1f %7.1f", v[1], v[int((n + 1) / 2)], v[n]) : sprintf("%7s %7s %7s", "-", "-", "-")
    }
    END {
        printf "%-4s %6s %7s %6s %7s %7s %5s\n", "run", "status", "seconds", "failed", "skipped", "retried", "left"
        for (r = 1; r <= n_runs; r++) {
            printf "%-4s %6s %7s %6d %7d %7d %5d\n", r, run_rc[r], run_s[r], run_fails[r], run_skips[r], run_retries[r], n_left[r]
            total += run_s[r]
        }
        printf "%d run(s), %d s in all\n\n", n_runs, total
        printf "%-72s %6s %7s %7s %7s %7s %7s\n", "case", "failed", "skipped", "retried", "min s", "median", "max s"
        n = 0
        for (name in seen) names[++n] = name
        for (i = 2; i <= n; i++) { x = names[i]; for (j = i - 1; j >= 1 && names[j] > x; j--) names[j + 1] = names[j]; names[j + 1] = x }
        for (i = 1; i <= n; i++) {
            name = names[i]
            printf "%-72s %6d %7d %7d %s\n", name, fails[name], skips[name], retries[name], spread(times[name])
            if (fails[name] || skips[name] || retries[name]) flaky++
        }
        printf "%d case(s); %d failed, skipped or retried at least once\n", n, flaky
        if (n_why) print ""
        for (i = 1; i <= n_why; i++) print why[i]
        for (r in left) print "run " r ": left behind:" left[r]
    }
' "$out/runs" "$out"/left-* "$out"/run-*.log "$out"/run-*.xml >"$out/table.txt"
cat "$out/table.txt"
echo "soak: the table is $out/table.txt"
