#!/usr/bin/env bash
# a in its container image, seen from the host: it spins as the numeric
# non-root user, stops at once by SIGKILL, is throttled by a CPU limit, runs
# locked down, ends on SIGTERM under --init, and comes up and goes away
# cleanly under the Kubernetes manifest. A guest on the user's machine: its
# image, containers, pods and deployment have names of their own run's, and
# it removes exactly those.
#   container.sh TOOL BUILD_DIR CONFIG VERSION SOURCE_DIR A DESCRIPTION [check|guest]
#     check: the image built from A (the build under test), as above
#     guest: check twice at once beside the user's own image and deployment
#            (stand-ins where there are none), which stay as they were
# Exits 77 (skipped) where there is no container tool, no permission to use
# it, or a runtime that cannot start a container on this machine.
set -u
tool=$1 build=$2 config=$3 version=$4 src=$5 binary=$6 description=$7 mode=${8:-check}
run="a-test-$$"
image="localhost/$run:$version"
failures=0

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
hint() {
    echo "  where $tool's runtime refuses this machine (crun with hybrid cgroups, default ulimits above the"
    echo "  hard limits), point CONTAINERS_CONF at a containers.conf with runtime = \"runc\" and lower"
    echo "  default_ulimits: see the README's Test section"
}
note() { echo "  $*"; }
finish() {
    if [ "$failures" -gt 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all $1 passed"
    exit 0
}

if [ -z "$tool" ] || ! command -v "$tool" >/dev/null; then
    skip "neither podman nor docker was found at configure time"
fi
if ! info=$("$tool" info 2>&1); then
    skip "$tool cannot be used here: $(echo "$info" | tail -n 3)"
fi
is_podman=false
[ "$(basename "$tool")" = podman ] && is_podman=true

# ---- helpers on the host's view of a process
field() { awk -v n="$2" '{ sub(/^.*\) /, ""); print $(n - 2) }' "/proc/$1/stat" 2>/dev/null; }
# Runnable and its user time grows, within a patience of 10 s.
spins() {
    local pid=$1 before now
    before=$(field "$pid" 14)
    [ -n "$before" ] || { echo "process $pid is gone"; return 1; }
    for _ in $(seq 1000); do
        now=$(field "$pid" 14)
        [ -n "$now" ] || { echo "process $pid is gone"; return 1; }
        if [ "$now" -gt "$before" ] && [ "$(field "$pid" 3)" = R ]; then return 0; fi
        sleep 0.01
    done
    echo "process $pid: state $(field "$pid" 3), user time stuck at $now ticks"
    return 1
}
uids() { awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$1/status"; }
# The folder of the cgroup that holds the process's CPU controller.
cpu_cgroup() {
    local line ctl path
    while IFS= read -r line; do
        ctl=${line#*:}; ctl=${ctl%%:*}; path=${line#*:*:}
        case ",$ctl," in *,cpu,*) echo "/sys/fs/cgroup/$ctl$path"; return ;; esac
    done <"/proc/$1/cgroup"
    path=$(sed -n 's/^0:://p' "/proc/$1/cgroup")
    [ -d /sys/fs/cgroup/unified ] && echo "/sys/fs/cgroup/unified$path" || echo "/sys/fs/cgroup$path"
}
throttled() { awk '$1 == "nr_throttled" { print $2 }' "$1/cpu.stat"; }
quota() {
    if [ -f "$1/cpu.cfs_quota_us" ]; then cat "$1/cpu.cfs_quota_us"; else cut -d' ' -f1 "$1/cpu.max"; fi
}
host_pid() { "$tool" inspect -f '{{.State.Pid}}' "$1"; }

# ---- guest: the user's own image and deployment, present throughout, and
# two checks at once, each with names of its own.
if [ "$mode" = guest ]; then
    user_image="localhost/a:$version"
    made_image=false made_pods=false
    user_dir=$(mktemp -d)
    # shellcheck disable=SC2317 # run by the trap
    guest_cleanup() {
        if $made_pods; then (cd "$user_dir" && "$tool" kube down "$src/deployment.yaml" >/dev/null 2>&1); fi
        if $made_image; then "$tool" rmi "$user_image" >/dev/null 2>&1; fi
        rm -rf "$user_dir"
    }
    trap guest_cleanup EXIT
    if ! "$tool" image inspect "$user_image" >/dev/null 2>&1; then
        # The user's own command, from the README, stands in for theirs.
        cmake --build "$build" --config "$config" --target a_image >/dev/null || { echo "FAIL: the image target failed"; exit 1; }
        made_image=true
    fi
    image_before=$("$tool" image inspect -f '{{.Id}}' "$user_image")
    if $is_podman && [ -z "$("$tool" pod ps -q --filter name='^a-pod-[0-9]+$')" ]; then
        # Ours from here on, even half made.
        made_pods=true
        if ! (cd "$user_dir" && "$tool" kube play "$src/deployment.yaml" >/dev/null 2>&1); then
            hint
            skip "$tool cannot start the user's deployment here"
        fi
    fi
    # Those running: the same before and after, by ID.
    user_containers() { "$tool" ps --format '{{.ID}} {{.Names}}' | grep -E ' a-pod-[0-9]+-a$' | sort; }
    containers_before=$(user_containers)
    dangling_before=$("$tool" images -q --filter dangling=true | sort)

    checks=()
    for job in one two; do
        bash "$0" "$tool" "$build" "$config" "$version" "$src" "$binary" "$description" check \
            >"$user_dir/$job.log" 2>&1 &
        checks+=($!)
    done
    for job in one two; do
        wait "${checks[0]}"
        rc=$?
        checks=("${checks[@]:1}")
        sed "s/^/  [$job] /" "$user_dir/$job.log"
        [ "$rc" = 77 ] && skip "the check skipped: $(grep SKIPPED "$user_dir/$job.log")"
        [ "$rc" = 0 ] || fail "check $job, run beside another, failed"
    done

    [ "$("$tool" image inspect -f '{{.Id}}' "$user_image" 2>/dev/null)" = "$image_before" ] ||
        fail "the user's image $user_image was replaced or removed"
    [ "$(user_containers)" = "$containers_before" ] ||
        fail "the user's deployment changed: before: $containers_before; after: $(user_containers)"
    new_dangling=$(comm -13 <(echo "$dangling_before") <("$tool" images -q --filter dangling=true | sort))
    [ -z "$new_dangling" ] || fail "untagged images left behind: $new_dangling"
    finish "guest checks"
fi

# ---- check: the image built from the build under test.
scratch=$(mktemp -d)
played=false
# shellcheck disable=SC2317 # run by the trap, and once by hand at the end
cleanup() {
    local c
    for c in "$run-plain" "$run-init" "$run-locked"; do "$tool" rm -f "$c" >/dev/null 2>&1; done
    if $played; then (cd "$scratch" && "$tool" kube down "$scratch/deployment.yaml" >/dev/null 2>&1); fi
    "$tool" rmi -f "$image" >/dev/null 2>&1
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "== the image, from this build, as the image target builds it, tagged $image"
if ! mkdir "$scratch/context" || ! cp "$binary" "$scratch/context/a"; then
    echo "FAIL: cannot copy $binary"
    exit 1
fi
layers=()
$is_podman && layers=(--layers=false)
"$tool" build --quiet "${layers[@]}" -f "$src/Containerfile" --build-arg "VERSION=$version" \
    --build-arg "DESCRIPTION=$description" --iidfile "$scratch/iid" -t "$image" "$scratch/context" >/dev/null ||
    { echo "FAIL: the image did not build"; exit 1; }
built=$(sed 's/^sha256://' "$scratch/iid")
note "$image: $("$tool" image inspect -f '{{.Size}}' "$image") bytes, stop signal $("$tool" image inspect -f '{{.Config.StopSignal}}' "$image"), user $("$tool" image inspect -f '{{.Config.User}}' "$image")"
# The container runs the image just built, not another of the same name.
runs_built() {
    local id
    id=$("$tool" inspect -f '{{.Image}}' "$1" | sed 's/^sha256://')
    [ "$id" = "$built" ] || fail "$1 runs image $id, not $built built from $binary"
}

echo "== run: it spins as the numeric non-root user"
if ! "$tool" run -d --name "$run-plain" "$image" >/dev/null; then
    hint
    skip "$tool cannot start a container on this machine"
fi
runs_built "$run-plain"
pid=$(host_pid "$run-plain")
spins "$pid" || fail "the container's process does not spin"
[ "$(uids "$pid")" = "65534 65534 65534 65534" ] || fail "it runs as uids $(uids "$pid"), not 65534"

echo "== stop: at once, by SIGKILL, with no wait for the grace period"
start=$(date +%s%N)
"$tool" stop --time 30 "$run-plain" >/dev/null || fail "$tool stop failed"
took=$((($(date +%s%N) - start) / 1000000))
code=$("$tool" inspect -f '{{.State.ExitCode}}' "$run-plain")
note "stopped after $took ms, exit code $code"
[ "$code" = 137 ] || fail "exit code $code, not 137 (128 + SIGKILL)"
[ "$took" -lt 10000 ] || fail "stopping took $took ms: it waited for the 30 s grace period"

echo "== under --init: SIGTERM to the container ends it at once, through the init"
if "$tool" run -d --init --name "$run-init" "$image" >/dev/null; then
    runs_built "$run-init"
    start=$(date +%s%N)
    "$tool" kill --signal TERM "$run-init" >/dev/null || fail "$tool kill --signal TERM failed"
    code=$("$tool" wait "$run-init")
    took=$((($(date +%s%N) - start) / 1000000))
    note "ended after $took ms, exit code $code"
    [ "$code" = 143 ] || fail "exit code $code, not 143 (128 + SIGTERM)"
    [ "$took" -lt 10000 ] || fail "ending took $took ms"
    "$tool" rm -f "$run-init" >/dev/null
else
    fail "$tool run --init failed (podman takes its init from catatonit)"
fi

echo "== locked down and limited to half a processor: it spins, throttled"
if "$tool" run -d --name "$run-locked" --read-only --cap-drop ALL --security-opt no-new-privileges \
        --network none --cpus 0.5 "$image" >/dev/null; then
    runs_built "$run-locked"
    pid=$(host_pid "$run-locked")
    spins "$pid" || fail "the locked-down container's process does not spin"
    grep -q '^CapEff:[[:space:]]*0*$' "/proc/$pid/status" || fail "it kept capabilities: $(grep CapEff "/proc/$pid/status")"
    grep -q '^NoNewPrivs:[[:space:]]*1$' "/proc/$pid/status" || fail "no-new-privileges is not in force"
    cg=$(cpu_cgroup "$pid")
    u0=$(field "$pid" 14) t0=$(date +%s%N)
    for _ in $(seq 100); do [ "$(throttled "$cg")" -gt 0 ] && break; sleep 0.1; done
    sleep 1
    u1=$(field "$pid" 14) t1=$(date +%s%N)
    [ "$(throttled "$cg")" -gt 0 ] || fail "no throttled period in $cg/cpu.stat"
    note "throttled periods: $(throttled "$cg"); share of a processor: $(awk -v u=$((u1 - u0)) -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", u / hz / (t / 1e9) }')"
    "$tool" rm -f "$run-locked" >/dev/null
else
    fail "$tool run with the locked-down options failed"
fi

echo "== the Kubernetes manifest, as a copy named $run that runs $image"
want_image=$(sed -n 's/^ *image: *//p' "$src/deployment.yaml")
[ "$want_image" = "localhost/a:$version" ] || fail "the manifest names the image $want_image, not localhost/a:$version"
if ! $is_podman; then
    note "not played: $(basename "$tool") has no kube play"
else
    replicas=$(sed -n 's/^ *replicas: *//p' "$src/deployment.yaml")
    # Away from the source tree: kube play builds an image from a folder of its name.
    sed -e "s/^  name: a\$/  name: $run/" -e "s|^\( *image: \).*|\1$image|" "$src/deployment.yaml" >"$scratch/deployment.yaml"
    if (cd "$scratch" && "$tool" kube play "$scratch/deployment.yaml" >/dev/null); then
        played=true
        names=$("$tool" ps --format '{{.Names}}' | grep -E "^$run-pod-[0-9]+-a\$")
        [ "$(echo "$names" | grep -c .)" = "$replicas" ] || fail "$replicas replicas wanted, running: $names"
        cgroups=()
        for n in $names; do
            runs_built "$n"
            pid=$(host_pid "$n")
            spins "$pid" || fail "replica $n does not spin"
            [ "$(uids "$pid")" = "65534 65534 65534 65534" ] || fail "replica $n runs as uids $(uids "$pid")"
            cg=$(cpu_cgroup "$pid")
            cgroups+=("$cg")
            note "$n: host PID $pid, CPU quota $(quota "$cg") per period"
            [ "$(quota "$cg")" = 50000 ] || fail "replica $n has CPU quota $(quota "$cg"), not 50000 for 500m"
        done
        (cd "$scratch" && "$tool" kube down "$scratch/deployment.yaml" >/dev/null) || fail "kube down failed"
        played=false
        left=$("$tool" ps -a --format '{{.Names}}' | grep -E "^$run-pod-[0-9]+-a\$")
        [ -z "$left" ] || fail "containers left after kube down: $left"
        pods=$("$tool" pod ps --format '{{.Name}}' | grep -E "^$run-pod-[0-9]+\$")
        [ -z "$pods" ] || fail "pods left after kube down: $pods"
        for cg in "${cgroups[@]}"; do
            [ ! -d "$cg" ] || fail "cgroup left after kube down: $cg"
        done
    else
        fail "kube play failed"
    fi
fi

echo "== nothing of this run is left"
cleanup
trap - EXIT
left=$("$tool" ps -a --format '{{.Names}}' | grep -E "^$run-")
[ -z "$left" ] || fail "containers left: $left"
! "$tool" image inspect "$image" >/dev/null 2>&1 || fail "image $image left"
finish "container checks"
