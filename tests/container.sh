#!/usr/bin/env bash
# a in its container image, seen from the host: it spins as the numeric
# non-root user, stops at once by SIGKILL, is throttled by a CPU limit, runs
# locked down, and comes up and goes away cleanly under the Kubernetes
# manifest.
#   container.sh TOOL BUILD_DIR CONFIG VERSION SOURCE_DIR
# Exits 77 (skipped) where there is no container tool or no permission to use it.
set -u
tool=$1 build=$2 config=$3 version=$4 src=$5
image="a:$version"
run="a-test-$$"
failures=0

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
hint() {
    echo "  (where $tool's runtime refuses this machine, e.g. crun with hybrid cgroups or ulimits above the"
    echo "  hard limits, point CONTAINERS_CONF at a containers.conf with runtime = \"runc\" and lower"
    echo "  default_ulimits: see the README)"
}
note() { echo "  $*"; }

if [ -z "$tool" ] || ! command -v "$tool" >/dev/null; then
    skip "neither podman nor docker was found at configure time"
fi
if ! info=$("$tool" info 2>&1); then
    skip "$tool cannot be used here: $(echo "$info" | tail -n 3)"
fi

cleanup() {
    local c
    for c in "$run-plain" "$run-locked"; do "$tool" rm -f "$c" >/dev/null 2>&1; done
    [ -n "${kube_dir:-}" ] && (cd "$kube_dir" && "$tool" kube down "$src/deployment.yaml" >/dev/null 2>&1; rm -rf "$kube_dir")
}
trap cleanup EXIT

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

echo "== the image, from this build"
cmake --build "$build" --config "$config" --target a_image || { echo "FAIL: the image did not build"; exit 1; }
note "$image: $("$tool" image inspect -f '{{.Size}}' "$image") bytes, stop signal $("$tool" image inspect -f '{{.Config.StopSignal}}' "$image"), user $("$tool" image inspect -f '{{.Config.User}}' "$image")"

echo "== run: it spins as the numeric non-root user"
if "$tool" run -d --name "$run-plain" "$image" >/dev/null; then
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
else
    fail "$tool run failed"
    hint
fi

echo "== locked down and limited to half a processor: it spins, throttled"
if "$tool" run -d --name "$run-locked" --read-only --cap-drop ALL --security-opt no-new-privileges \
        --network none --cpus 0.5 "$image" >/dev/null; then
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

echo "== the Kubernetes manifest"
want_image=$(sed -n 's/^ *image: *//p' "$src/deployment.yaml")
[ "$want_image" = "localhost/$image" ] || fail "the manifest names the image $want_image, not localhost/$image"
if [ "$(basename "$tool")" != podman ]; then
    note "not played: $(basename "$tool") has no kube play"
else
    replicas=$(sed -n 's/^ *replicas: *//p' "$src/deployment.yaml")
    # Away from the source tree: kube play builds an image from a folder of its name.
    kube_dir=$(mktemp -d)
    if (cd "$kube_dir" && "$tool" kube play "$src/deployment.yaml" >/dev/null); then
        names=$("$tool" ps --format '{{.Names}}' | grep -E '^a-pod-[0-9]+-a$')
        [ "$(echo "$names" | grep -c .)" = "$replicas" ] || fail "$replicas replicas wanted, running: $names"
        cgroups=()
        for n in $names; do
            pid=$(host_pid "$n")
            spins "$pid" || fail "replica $n does not spin"
            [ "$(uids "$pid")" = "65534 65534 65534 65534" ] || fail "replica $n runs as uids $(uids "$pid")"
            cg=$(cpu_cgroup "$pid")
            cgroups+=("$cg")
            note "$n: host PID $pid, CPU quota $(quota "$cg") per period"
            [ "$(quota "$cg")" = 50000 ] || fail "replica $n has CPU quota $(quota "$cg"), not 50000 for 500m"
        done
        (cd "$kube_dir" && "$tool" kube down "$src/deployment.yaml" >/dev/null) || fail "kube down failed"
        left=$("$tool" ps -a --format '{{.Names}}' | grep -E '^a-pod-[0-9]+-a$')
        [ -z "$left" ] || fail "containers left after kube down: $left"
        pods=$("$tool" pod ps --format '{{.Name}}' | grep -E '^a-pod-[0-9]+$')
        [ -z "$pods" ] || fail "pods left after kube down: $pods"
        for cg in "${cgroups[@]}"; do
            [ ! -d "$cg" ] || fail "cgroup left after kube down: $cg"
        done
    else
        fail "kube play failed"
    fi
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all container checks passed"
