#!/usr/bin/env bash
# a in its container image, seen from the host, with podman or docker: the
# image holds /a alone; a spins as the numeric non-root user, stops at once
# by SIGKILL, ends on SIGTERM under --init, runs locked down (no capability,
# no new privileges, the seccomp filter, a read-only root) and throttled
# under a CPU limit, using each quota of the table (tests/harness/quotas)
# and one changed while it runs; under the Kubernetes manifest (podman only) each replica
# is as locked down and has the manifest's CPU quota, the manifest at each
# quota of the table holds its replica to it, and all goes away cleanly. None of
# it has a network: a needs none.
#   check.sh OPTIONS-FILE   (lib.sh's check_options)
# a is the one LIST names (a build's tests/programs), or A_TEST_PROGRAMS.
# Everything it makes is named a-test-PID (its own PID) and removed whatever
# ends it: a failure, a step past its time limit, its deadline, SIGINT,
# SIGTERM or SIGHUP. What a run killed by SIGKILL left, the next run removes.
# Exits 77 (skipped) where there is no container tool, no permission to use
# it, or a runtime that cannot start a container on this machine, in the
# tool's own words; and, once every other check has run, where the tool
# ignores the CPU limits (rootless podman on cgroup v1), naming them.
set -u
here=$(dirname "$0")
# shellcheck source=tests/container/lib.sh
. "$here/lib.sh"

check_options "${1:-}"
manifest_quotas=""
read_options "$1" manifest_quotas
binary=$(program a "$programs") || exit 1
run="a-test-$$"
# The image's user, numeric so that runAsNonRoot admits it, as its real,
# effective, saved and file-system uid.
image_uid=65534
as_image_user="$image_uid $image_uid $image_uid $image_uid"
image="localhost/$run:$version"
built=""
# shellcheck disable=SC2317 # run by clean_up
remove_this_run() { remove_run "$run" "$image" "$built"; }
case_scratch remove_this_run

usable_or_skip "$scratch"
remove_stale_runs

# The container runs the image just built, not another of the same name.
runs_built() {
    local id
    id=$(with_tool inspect -f '{{.Image}}' "$1" | id_of)
    [ "$id" = "$built" ] || fail "$1 runs image $id, not $built built from $binary"
}
# runs_as_image_user WHO CONTAINER: it runs the image just built and spins
# as the image's user; its host PID is left in `pid`.
runs_as_image_user() {
    runs_built "$2"
    pid=$(host_pid "$2")
    spins_in_user_code "$pid" || fail "$1 does not spin"
    [ "$(uids "$pid")" = "$as_image_user" ] || fail "$1 runs as uids $(uids "$pid"), not $image_uid"
}
runs_locked_down() { runs_as_image_user "$@"; locked_down "$1" "$pid"; }

# "${config[FIELD]}": the image's FIELD (a Go template of the tool's
# inspect), where it was read.
declare -A config=()
# config_is FIELD WHY ALLOWED...: the image's FIELD, where it was read, is
# one of ALLOWED.
config_is() {
    local field=$1 why=$2 a
    shift 2
    [ -n "${config[$field]+read}" ] || return 0
    for a in "$@"; do [ "${config[$field]}" = "$a" ] && return; done
    fail "the image's $field is ${config[$field]}, not $(printf '%s or ' "$@" | sed 's/ or $//'): $why"
}

image_is_built() {
    build_image "building the image" "$image" "$run_label=$$" "$scratch/iid" ||
        { skip_unless_builds "localhost/$run:probe" "$scratch"; fail "the image did not build"; finish ""; }
    built=$(id_of <"$scratch/iid")
    # It goes at the end by its ID, with the containers made from it: so no
    # other tag may name it.
    tags=$(inspect_own -f '{{join .RepoTags " "}}' "$built")
    if [ "$tags" != "$image" ]; then
        fail "the image built, $built, is not this run's alone: it is tagged $tags"
        built="" # nor is it this run's to remove by ID
        finish ""
    fi
    note "$(inspect_own -f "$image: {{.Size}} bytes, stop signal {{.Config.StopSignal}}, user {{.Config.User}}" "$image")"
}

image_holds_a_alone() {
    if with_tool image save -o "$scratch/image.tar" "$image" >/dev/null 2>&1; then
        layers=$(tar -xOf "$scratch/image.tar" manifest.json | sed 's/.*"Layers":\[\([^]]*\)\].*/\1/' | tr ',' '\n' | tr -d '"')
        content=$(for layer in $layers; do
            tar -xOf "$scratch/image.tar" "$layer" | tar --numeric-owner -tvf - | awk '{ print $1, $2, $3, $NF }'
        done)
        note "$(echo "$content" | tr '\n' ';')"
        [ "$content" = "-rwxr-xr-x 0/0 $(stat -c %s "$binary") a" ] ||
            fail "the image holds more or other than /a, 0755, root's, of $binary's $(stat -c %s "$binary") bytes: $content"
        rm -f "$scratch/image.tar"
    else
        fail "$(basename "$tool") image save failed"
    fi
}

configuration_allowed() {
    # Every field below (a Go template of the tool's inspect) from one inspect,
    # a line each, then "end" (a last empty line may not come): under emulation
    # each call of the tool takes a second or more.
    fields=(.Config.User .Config.StopSignal 'json .Config.Entrypoint' 'json .Config.Cmd' 'json .Config.Env'
        'json .Config.Volumes' 'json .Config.ExposedPorts' .Config.WorkingDir)
    mapfile -t values < <(inspect_own -f "$(printf '{{%s}}{{"\\n"}}' "${fields[@]}")end" "$image")
    if [ "${#values[@]}" = $((${#fields[@]} + 1)) ] && [ "${values[-1]}" = end ]; then
        for i in "${!fields[@]}"; do config[${fields[i]}]=${values[i]}; done
    else
        fail "$(basename "$tool") image inspect did not give the ${#fields[@]} fields: not compared"
    fi
    config_is .Config.User "numeric, so that runAsNonRoot admits it, and no one's name to look up" 65534:65534
    config_is .Config.StopSignal "a as PID 1 never sees SIGTERM" SIGKILL
    config_is 'json .Config.Entrypoint' "a, and nothing around it" '["/a"]'
    config_is 'json .Config.Cmd' "no arguments: a ignores them" null '[]'
    config_is 'json .Config.Env' "none but the builder's default PATH, which a never reads" null '[]' \
        '["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]'
    config_is 'json .Config.Volumes' "a writes nothing" null '{}'
    config_is 'json .Config.ExposedPorts' "a needs no network" null '{}'
    config_is .Config.WorkingDir "none, or the root where podman 5's builder sets it: a opens nothing" "" /
}

# The labels: the image's own, each with its value where the build fixes
# it, the run's, and the builder's version; no other.
labels_allowed() {
    local each_label key value want
    # shellcheck disable=SC2016 # a Go template's variables
    each_label='{{range $k, $v := .Config.Labels}}{{$k}}={{$v}}{{"\n"}}{{end}}'
    while IFS='=' read -r key value; do
        [ -n "$key" ] || continue
        case $key in
        org.opencontainers.image.title) want=a ;;
        org.opencontainers.image.licenses) want=MIT ;;
        org.opencontainers.image.version) want=$version ;;
        org.opencontainers.image.description) want=$description ;;
        org.opencontainers.image.created | org.opencontainers.image.revision) want=$value ;;
        org.opencontainers.image.source | io.buildah.version) want=$value ;;
        "$run_label") want=$$ ;;
        *) fail "the image has a label it should not: $key=$value"; continue ;;
        esac
        [ "$value" = "$want" ] || fail "the image's label $key is $value, not $want"
    done <<<"$(inspect_own -f "$each_label" "$image")"
}

plain_run_spins() {
    with_tool run -d --name "$run-plain" --network none "$image" >/dev/null 2>"$scratch/run.err" ||
        skip_as_refused "start a container" "$scratch/run.err"
    runs_as_image_user "the container's process" "$run-plain"
    [ "$(gids "$pid")" = "$as_image_user" ] || fail "the container's process runs as gids $(gids "$pid"), not $image_uid"
    # The runtime's default bounding set stays, for it to show; no capability
    # is held or passed on.
    if said=$("$observe" holds-no-capability "$pid"); then
        note "bounding set, the runtime's default: ${said#bounding set: }"
    else
        fail "the container's process ${said#process * it }"
    fi
}

stops_at_once() {
    start=$(date +%s%N)
    with_tool stop --time 30 "$run-plain" >/dev/null || fail "stop failed"
    took=$((($(date +%s%N) - start) / 1000000))
    code=$(with_tool inspect -f '{{.State.ExitCode}}' "$run-plain")
    note "stopped after $took ms, exit code $code"
    [ "$code" = 137 ] || fail "exit code $code, not 137 (128 + SIGKILL)"
    # Under 30 s is all that tells "at once" from "after the grace period",
    # however loaded the machine.
    [ "$took" -lt 30000 ] || fail "stopping took $took ms: it waited for the 30 s grace period"
    with_tool rm -f "$run-plain" >/dev/null
}

init_passes_sigterm() {
    if with_tool run -d --init --name "$run-init" --network none "$image" >/dev/null; then
        runs_built "$run-init"
        start=$(date +%s%N)
        with_tool kill --signal TERM "$run-init" >/dev/null || fail "kill --signal TERM failed"
        code=$(with_tool wait "$run-init")
        took=$((($(date +%s%N) - start) / 1000000))
        note "ended after $took ms, exit code $code"
        # 143 is the proof: only SIGTERM reaching a gives it. How long the
        # init took to pass it on is the machine's load.
        [ "$code" = 143 ] || fail "exit code $code, not 143 (128 + SIGTERM)"
        with_tool rm -f "$run-init" >/dev/null
    else
        fail "run --init failed (podman takes its init from catatonit, docker its docker-init)"
    fi
}

locked_down_and_throttled() {
    if with_tool run -d --name "$run-locked" --read-only --cap-drop ALL --security-opt no-new-privileges \
            --network none --cpus 0.5 "$image" >/dev/null 2>"$scratch/locked.err"; then
        runs_locked_down "the locked-down container" "$run-locked"
        if [ -n "$limits_ignored" ]; then
            cannot_check limits-ignored "the CPU quota of the locked-down run and of the replicas: $limits_ignored"
        else
            cg=$(cpu_cgroup "$pid")
            uses_its_quota "the locked-down container ($cg)" "$cg" 500
        fi
        with_tool rm -f "$run-locked" >/dev/null
    else
        fail "run with the locked-down options failed: $(cat "$scratch/locked.err")"
    fi
}

# quotas_held: a container at each quota of the table (--cpus) uses that
# quota; the last, its quota changed by the tool's update while it runs
# to the first, uses the new one in the window right after.
quotas_held() {
    local m first="" name="" cg
    if [ -n "$limits_ignored" ]; then
        cannot_check limits-ignored "the table of CPU quotas: $limits_ignored"
        return
    fi
    for m in $(quotas); do
        [ -n "$first" ] || first=$m
        [ -z "$name" ] || with_tool rm -f "$name" >/dev/null
        name=$run-quota-$m
        if ! with_tool run -d --name "$name" --network none --cpus "$(as_cpus "$m")" "$image" >/dev/null \
            2>"$scratch/quota.err"; then
            fail "run --cpus $(as_cpus "$m") failed: $(cat "$scratch/quota.err")"
            name=""
            continue
        fi
        if pid=$(host_pid "$name") && cg=$(cpu_cgroup "$pid"); then
            uses_its_quota "--cpus $(as_cpus "$m")" "$cg" "$m"
        else
            fail "$name: no cgroup to judge its quota in"
        fi
    done
    [ -n "$name" ] || return
    if with_tool update --cpus "$(as_cpus "$first")" "$name" >/dev/null 2>"$scratch/quota.err"; then
        uses_its_quota "--cpus $(as_cpus "$m"), then update --cpus $(as_cpus "$first") while it runs" "$cg" "$first"
    else
        fail "update --cpus $(as_cpus "$first") failed: $(cat "$scratch/quota.err")"
    fi
    with_tool rm -f "$name" >/dev/null
}

# The played replicas are each locked down and held to the manifest's CPU
# limit, and kube down removes them, their pods and cgroups.
replicas_locked_down_and_gone() {
    local names n cg left cgroups=()
    names=$(replica_containers "$run")
    [ "$(echo "$names" | grep -c .)" = "$played" ] || fail "$played replicas wanted, running: $names"
    for n in $names; do
        runs_locked_down "replica $n" "$n"
        note "$n: host PID $pid, stop timeout $(with_tool inspect -f '{{.Config.StopTimeout}}' "$n") s (the manifest's grace period: $grace s, not carried by kube play)"
        [ -z "$limits_ignored" ] || continue
        cg=$(cpu_cgroup "$pid")
        cgroups+=("$cg")
        uses_its_quota "replica $n" "$cg" "$limit"
    done
    with_tool_slow kube down "$scratch/deployment.yaml" >/dev/null || fail "kube down failed"
    left=$(replica_containers "$run" -a)
    [ -z "$left" ] || fail "containers left after kube down: $left"
    left=$(with_tool pod ps --format '{{.Name}}' | grep -E "$(replica_pods "$run")")
    [ -z "$left" ] || fail "pods left after kube down: $left"
    for cg in "${cgroups[@]}"; do
        [ ! -d "$cg" ] || fail "cgroup left after kube down: $cg"
    done
}

# as_manifest NAME MILLIS REPLICAS: the manifest as the copy NAME that runs
# this run's image, where the tool plays it; MILLIS, where given, is its CPU
# limit and request, and REPLICAS its replicas.
as_manifest() {
    local edits=(-e "s/^  name: a\$/  name: $1/" -e "s|^\( *image: \).*|\1$image|")
    [ -z "${2:-}" ] || edits+=(-e "s/^\( *cpu: \).*/\1${2}m/")
    [ -z "${3:-}" ] || edits+=(-e "s/^\( *replicas: \).*/\1$3/")
    sed "${edits[@]}" "$source/deployment.yaml" | playable_here
}

# manifest_quotas_held: the manifest with its CPU limit (and request) at
# each quota of the table, written as Kubernetes writes them (20m ...), one
# replica each: the replica uses it. The options' manifest_quotas=off
# leaves the table out: the emulated machine's do (there a play and its
# removal take 8 s, and --cpus has proven each quota on its cgroups), the
# host plays it.
manifest_quotas_held() {
    local m name file n cg
    [ -z "$limits_ignored" ] || return 0
    if [ "$manifest_quotas" = off ]; then
        note "the table of quotas as the manifest's limits.cpu: left out here (manifest_quotas=off)"
        return 0
    fi
    for m in $(quotas); do
        name=$run-q$m file=$scratch/q$m/deployment.yaml
        if ! { mkdir -p "${file%/*}" && as_manifest "$name" "$m" 1 >"$file"; }; then
            fail "cannot write $file"
            continue
        fi
        [ "$(grep -c "cpu: ${m}m\$" "$file")" = 2 ] || fail "the manifest's CPU limit and request are not both ${m}m"
        if ! play "$file"; then
            fail "kube play at limits.cpu ${m}m failed: $(cat "$file.err")"
            continue
        fi
        n=$(replica_containers "$name")
        if [ -n "$n" ] && pid=$(host_pid "$n") && cg=$(cpu_cgroup "$pid"); then
            uses_its_quota "the replica at limits.cpu ${m}m" "$cg" "$m"
        else
            fail "the manifest at limits.cpu ${m}m: no replica running ($(with_tool ps --format '{{.Names}}' | grep "^$name" | tr '\n' ' '))"
        fi
        with_tool_slow kube down "$file" >/dev/null || fail "kube down at limits.cpu ${m}m failed"
    done
}

manifest_plays() {
    want_image=$(sed -n 's/^ *image: *//p' "$source/deployment.yaml")
    [ "$want_image" = "localhost/a:$version" ] || fail "the manifest names the image $want_image, not localhost/a:$version"
    # Its CPU limit, as Kubernetes writes it: thousandths of a processor.
    limit=$(sed -n '/^ *limits:/,/cpu:/s/^ *cpu: *\([0-9]*\)m$/\1/p' "$source/deployment.yaml")
    [ -n "$limit" ] || fail "the manifest sets no CPU limit in thousandths (cpu: Nm)"
    if ! is_podman; then
        note "not played: $(basename "$tool") has no kube play"
    else
        replicas=$(sed -n 's/^ *replicas: *//p' "$source/deployment.yaml")
        grace=$(sed -n 's/^ *terminationGracePeriodSeconds: *//p' "$source/deployment.yaml")
        as_manifest "$run" >"$scratch/deployment.yaml"
        podman_version=$(with_tool version -f '{{.Client.Version}}')
        note "podman $podman_version kube play does not honour hostPID or hostIPC: Manifest holds them"
        ! $rootless || note "rootless, the manifest plays with no network, which hides its hostNetwork: Manifest holds it"
        played=$(replicas_played "$replicas")
        [ "$played" = "$replicas" ] ||
            note "podman $podman_version kube play plays $played of the manifest's $replicas replicas, and has no --multiple-pods"
        if play "$scratch/deployment.yaml"; then
            replicas_locked_down_and_gone
        else
            fail "kube play failed: $(cat "$scratch/deployment.yaml.err")"
        fi
        manifest_quotas_held
    fi
}

nothing_left() {
    clean_up
    left=$(with_tool ps -a --format '{{.Names}}' | grep -E "^$run-")
    [ -z "$left" ] || fail "containers left: $left"
    ! with_tool image inspect "$image" >/dev/null 2>&1 || fail "image $image left"
}

begin_check "the image, from this build, as the image target builds it (labelled as this run's), tagged $image"
image_is_built
begin_check "its content: /a alone, 0755, owned by root, the build's a"
image_holds_a_alone
begin_check "its configuration: what the table below allows, and nothing else"
configuration_allowed
labels_allowed
begin_check "run: with no option but its name and no network, it spins as the numeric non-root user, unprivileged"
plain_run_spins
begin_check "stop: at once, by SIGKILL, with no wait for the grace period"
stops_at_once
begin_check "under --init: SIGTERM to the container ends it at once, through the init"
init_passes_sigterm
begin_check "locked down and limited to half a processor: it spins, throttled"
locked_down_and_throttled
begin_check "each CPU quota of the table as --cpus, and one changed while a runs: a uses it, by the one rule"
quotas_held
begin_check "the Kubernetes manifest, as a copy named $run that runs $image"
manifest_plays
begin_check "nothing of this run is left"
nothing_left
finish "all container checks passed"
