#!/usr/bin/env bash
# The container checks as a guest on the user's machine: two of them at once,
# the second started midway through the first, beside the user's own image
# and (podman) deployment, which stay as they were. Where the user has none,
# stand-ins are made in the user's name, labelled as this run's, and
# removed; a later run removes them too should this one be killed, and never
# takes them for the user's.
#   beside_users.sh OPTIONS-FILE
# The file's are lib.sh's check_options, passed on to each check; the user's
# own image is the one the image target tags.
set -u
here=$(dirname "$0")
# shellcheck source=tests/container/lib.sh
. "$here/lib.sh"

check_options "${1:-}"
user_image=$tag
binary=$(program a "$programs") || exit 1
made_image=false made_pods=false
check_pids=() started=()

# shellcheck disable=SC2317 # run by clean_up
end_checks() {
    local c
    # The checks clean up after themselves on SIGTERM.
    for c in "${check_pids[@]}"; do kill -TERM "$c" 2>/dev/null; done
    for c in "${check_pids[@]}"; do wait_child "$(scaled 120)" "$c"; done
    check_pids=()
    if $made_pods; then
        for c in $(with_tool pod ps --filter "label=$stand_in_label=$$" --format '{{.Name}}'); do with_tool pod rm -f "$c" >/dev/null; done
        made_pods=false
    fi
    if $made_image; then with_tool rmi -f "$user_image" >/dev/null; made_image=false; fi
}
case_scratch end_checks

usable_or_skip "$scratch"
remove_stale_runs

if ! with_tool image inspect "$user_image" >/dev/null 2>&1; then
    # As the image target would make it, marked as this run's.
    build_image "building the stand-in image" "$user_image" "$stand_in_label=$$" ||
        { skip_unless_builds "localhost/a-test-$$:probe" "$scratch"; echo "FAIL: the stand-in image did not build"; exit 1; }
    made_image=true
fi
image_before=$(with_tool image inspect -f '{{.Id}}' "$user_image")
if is_podman && [ -z "$(user_pods)" ]; then
    # The user's deployment, as the README plays it, its pods labelled ours.
    sed -e "s|^\( *image: \).*|\1$user_image|" \
        -e "/^  template:/,/^      containers:/s/^\(        app: a\)\$/\1\n        $stand_in_label: \"$$\"/" \
        "$source/deployment.yaml" | playable_here >"$scratch/deployment.yaml"
    made_pods=true
    doing="kube play of the stand-in deployment"
    play "$scratch/deployment.yaml" || skip_as_refused "start the user's deployment" "$scratch/deployment.yaml.err"
    [ -z "$limits_ignored" ] || note "the stand-in deployment plays without its resource limits: $limits_ignored"
    # A stand-in need not spin: its copies of a are stopped, and leave the
    # processors to the checks (without limits, each would take a whole one).
    for pod in $(with_tool pod ps --filter "label=$stand_in_label=$$" --format '{{.Name}}'); do
        for c in $(with_tool ps --filter "pod=$pod" --filter "ancestor=$image_before" --format '{{.Names}}'); do
            pid=$(host_pid "$c")
            if [ "${pid:-0}" -gt 0 ] && kill -STOP "$pid"; then
                note "the stand-in $c: stopped (host PID $pid)"
            else
                fail "cannot stop the stand-in $c"
            fi
        done
    done
fi
# Those running: the same before and after, by ID. Those of its image by
# the image's ID: a short name matches none.
user_containers() {
    local c
    if is_podman; then
        for c in $(with_tool pod ps --format '{{.Name}}' | grep -E "$(replica_pods a)"); do
            with_tool ps --filter "pod=$c" --format '{{.ID}} {{.Names}}'
        done | sort
    fi
    with_tool ps --filter "ancestor=$image_before" --format '{{.ID}} {{.Names}}' | sort
}
containers_before=$(user_containers)
dangling_before=$(with_tool images -q --filter dangling=true | sort)

start_check() {
    A_TEST_DEADLINE=$(child_deadline) bash "$here/check.sh" "${check_args[@]}" >"$scratch/$1.log" 2>&1 &
    check_pids+=($!) started+=($!)
}
# shellcheck disable=SC2317 # called by wait_until
at_locked_down_or_ended() { grep -q '^== locked down' "$scratch/one.log" || ! job_unfinished "${check_pids[0]}"; }
start_check one
# The second starts once the first reaches its locked-down run: the first
# then ends, and removes what it made, while the second is under way. On a
# machine too slow for that, it starts after 60 s all the same.
doing="waiting for the first check to reach its locked-down run"
wait_until "$(scaled 60)" at_locked_down_or_ended || note "the first check had not reached its locked-down run after $(scaled 60) s"
start_check two
doing="the two checks"
for job in one two; do
    rc=0
    wait "${check_pids[0]}" || rc=$?
    check_pids=("${check_pids[@]:1}")
    sed "s/^/  [$job] /" "$scratch/$job.log"
    if [ "$rc" = "$SKIP" ]; then
        # KEY: every other check passed; not checked: WHAT
        reason=$(sed -n 's/^SKIPPED: //p' "$scratch/$job.log" | tail -n 1)
        key=${reason%%: *} reason=${reason#*: }
        cannot_check "$key" "what the checks could not check: ${reason#every other check passed; not checked: }"
    elif [ "$rc" != 0 ]; then
        fail "check $job, run beside another, failed"
    fi
done

[ "$(with_tool image inspect -f '{{.Id}}' "$user_image" 2>/dev/null)" = "$image_before" ] ||
    fail "the user's image $user_image was replaced or removed"
[ "$(user_containers)" = "$containers_before" ] ||
    fail "the user's containers changed: before: $containers_before; after: $(user_containers)"
untagged_images_as "$dangling_before" "${started[@]}"
finish "all guest checks passed"
