#!/usr/bin/env bash
# A container check interrupted leaves nothing behind: SIGINT to its process
# group (Ctrl-C) while kube play runs (podman) and while a container runs,
# and SIGKILL, after which the next run removes what the killed one left.
# Nothing of those runs remains (containers, pods, images, untagged images,
# cgroups), and the user's own image and deployment are as they were.
#   interrupt.sh OPTIONS-FILE   (lib.sh's check_options)
set -u
here=$(dirname "$0")
# shellcheck source=tests/container/lib.sh
. "$here/lib.sh"

check_options "${1:-}"
check_pid="" pause_pod="" started=()

# shellcheck disable=SC2317 # run by clean_up
end_checks() {
    if [ -n "$check_pid" ]; then
        kill -TERM -- "-$check_pid" 2>/dev/null
        wait_child "$(scaled 120)" "$check_pid"
    fi
    [ -z "$pause_pod" ] || remove_run "a-test-$$"
}
case_scratch end_checks

usable_or_skip "$scratch"
# The user's own image and deployment (not the stand-ins of a guest run
# beside this one), by ID.
user_state() {
    local p image
    image=$(with_tool image inspect -f "{{.Id}} {{index .Config.Labels \"$stand_in_label\"}}" "a:$version" 2>/dev/null) ||
        image=""
    case $image in
    "" | *" "?*) echo "no image a:$version of the user's" ;;
    *) echo "$image" ;;
    esac
    for p in $(user_pods); do with_tool ps --filter "pod=$p" --format '{{.ID}} {{.Names}}'; done | sort
}
before=$(user_state)
dangling_before=$(with_tool images -q --filter dangling=true | sort)
# podman builds its pause image from a file in /var/tmp that an interrupted
# kube play leaves there (seen for a new user): made first, so that the
# interrupts land in the check's work and not in podman's set-up.
make_pause_image

# start NAME: a check in a process group of its own, as a terminal's shell
# starts it: SIGINT and SIGQUIT at their defaults, which this script's
# background jobs would otherwise ignore.
start() {
    A_TEST_DEADLINE=$(child_deadline) env --default-signal=INT,QUIT -u A_TEST_KEEP_SCRATCH setsid bash "$here/check.sh" "${check_args[@]}" >"$scratch/$1.log" 2>&1 &
    check_pid=$! started+=($!)
}
# reached WHAT NAME LOG: the check's run, whose output is LOG, is at the
# moment WHAT; the host's cgroup of its container NAME, if one runs, is
# kept to look at later. Each look asks the tool, a process of its own and
# costly on a loaded machine: it asks only once LOG shows the step begun.
kept_cgroups=()
# shellcheck disable=SC2317 # called by wait_until
reached() {
    local what=$1 name=$2 log=$3 pid cg
    case $what in
    kube-play) grep -q '^== the Kubernetes manifest' "$log" && pgrep -f "kube play .*a-test-$check_pid\." >/dev/null ;;
    container)
        grep -q '^== run: ' "$log" || return 1
        pid=$(with_tool inspect -f '{{.State.Pid}}' "a-test-$check_pid-$name" 2>/dev/null) && [ -n "$pid" ] && [ "$pid" != 0 ] ||
            return 1
        # Where limits are ignored, it has no cgroup of its own. Elsewhere
        # it has reached its container once it is in its own: a hierarchy's
        # root (seen once on a loaded machine) is not one, and always stays.
        [ -z "$limits_ignored" ] || return 0
        # A process gone at the moment of looking (seen under load) has none.
        cg=$(cpu_cgroup "$pid") || return 1
        case $cg in */) return 1 ;; esac
        kept_cgroups+=("$cg")
        ;;
    esac
}
# shellcheck disable=SC2317 # called by wait_until
reached_or_ended() { check_ended || reached "$@"; }
check_ended() { ! job_unfinished "$check_pid"; }
nothing_left_of() {
    local run=$1 left cg
    left=$({
        with_tool ps -a --format '{{.Names}}'
        is_podman && with_tool pod ps --format '{{.Name}}'
        with_tool images --format '{{.Repository}}'
    } | grep -E "^(localhost/)?$run(-|$)")
    [ -z "$left" ] || fail "left of $run: $left"
    for cg in "${kept_cgroups[@]}"; do [ ! -d "$cg" ] || fail "cgroup left of $run: $cg"; done
    for left in "${TMPDIR:-/tmp}/$run".*; do [ ! -e "$left" ] || fail "scratch folder left of $run: $left"; done
    kept_cgroups=()
}

# interrupt NAME SIGNAL WHAT CONTAINER: a check, signalled once it reaches WHAT.
# A check that passes between two looks (seen on a loaded machine, where
# each look asks the tool) is started again, at most twice.
interrupt() {
    local name=$1 sig=$2 what=$3 container=$4 run rc attempt
    echo "== $name: SIG$sig while $what runs"
    for attempt in 1 2 3; do
        rc=0
        start "$name"
        run="a-test-$check_pid"
        doing="waiting for $run to reach $what"
        if ! wait_until "$(scaled 120)" reached_or_ended "$what" "$container" "$scratch/$name.log"; then
            fail "$run never reached $what:"
            sed 's/^/    /' "$scratch/$name.log"
            break
        fi
        check_ended || break
        # It could not get as far here: its skip is this case's. But one
        # that ran through, passing or skipping only what this machine
        # cannot check (rootless podman's CPU limits on cgroup v1), passed
        # between two looks.
        wait "$check_pid" || rc=$?
        check_pid=""
        if { [ "$rc" = 0 ] || { [ "$rc" = "$SKIP" ] &&
            grep -q '^SKIPPED: [a-z-]*: every other check passed' "$scratch/$name.log"; }; } && [ "$attempt" != 3 ]; then
            note "$run ran through before it was seen at $what: again"
            nothing_left_of "$run"
            continue
        fi
        sed 's/^/    /' "$scratch/$name.log"
        if [ "$rc" = "$SKIP" ]; then
            reason=$(sed -n 's/^SKIPPED: //p' "$scratch/$name.log" | tail -n 1)
            skip "${reason%%: *}" "the check skipped before it reached $what: ${reason#*: }"
        fi
        fail "$run ended with $rc before it reached $what"
        return
    done
    rc=0
    kill "-$sig" -- "-$check_pid"
    doing="waiting for $run to end"
    wait_child "$(scaled 150)" "$check_pid" || rc=$?
    [ "$rc" != 124 ] || fail "$run did not end within 150 s of SIG$sig, and was killed"
    check_pid=""
    sed 's/^/    /' "$scratch/$name.log" | tail -n 3
    if [ "$sig" = KILL ]; then
        echo "== the next run removes what $run left"
        # Its skip, for a check this machine cannot give, is the check case's to report.
        rc=0
        A_TEST_DEADLINE=$(child_deadline) step "$(scaled 240)" "the next run" bash "$here/check.sh" "${check_args[@]}" >"$scratch/next.log" 2>&1 || rc=$?
        [ "$rc" = 0 ] || [ "$rc" = "$SKIP" ] || fail "the next run failed: $(why_failed "$scratch/next.log")"
        grep -F "run ${run#a-test-} left" "$scratch/next.log" | sed 's/^/  /'
    else
        [ "$rc" = $((128 + $(kill -l "$sig"))) ] || fail "$run ended with $rc, not 128 + SIG$sig"
    fi
    nothing_left_of "$run"
}

# why_failed LOG: a check's failures as its log says them, else its end.
why_failed() {
    { grep -E '^FAIL: |^not ok ' "$1" || tail -n 5 "$1"; } | sed 's/^/    /'
}

if is_podman; then
    interrupt while-kube-play INT kube-play ""
fi
interrupt while-a-container-runs INT container plain
interrupt killed KILL container plain

[ "$(user_state)" = "$before" ] || fail "the user's image or deployment changed: before:
$before
after:
$(user_state)"
untagged_images_as "$dangling_before" "${started[@]}"
finish "all interruptions left nothing behind"
