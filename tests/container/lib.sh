# What the container scripts share: sourced, not run. Each sets `tool` (the
# path of podman or docker) before it calls these.
# shellcheck shell=bash
# shellcheck disable=SC2034 # the limits are the sourcing scripts' too
# shellcheck source=tests/harness/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../harness/lib.sh"

# What a run makes is named after it, a-test-PID; stand-ins that the guest
# makes in the user's name carry this label, with its PID. Either is removed
# by a later run once that process is gone, and nothing else ever is.
stand_in_label=a-test.stand-in
# A run's image carries this label, with its PID: built from the same a, two
# runs' images would otherwise be one image under two tags, and a run
# removing its own by ID, with the containers made from it, would take the
# other's.
run_label=a-test.run
# check_options FILE: the options every container script reads from the
# build's options file (read_options), check.sh's; check_args keeps the
# file, to pass on to a check, and build_image builds from it. programs: the
# list of programs under test; source: the source tree; hold: a_hold (whose
# --sweep removes the suite's stale scratch folders); observe: a_observe
# (the check library's looks); and the image target's tool (podman or
# docker), version, description (the image's labels) and tag (the user's
# image's).
check_options() {
    programs="" source="" hold="" observe="" tool="" version="" description="" tag=""
    read_options "${1:?usage: $(basename "$0") OPTIONS-FILE}" programs source hold observe tool version description tag
    check_args=("$1")
}
step_limit=$(scaled 60) # seconds for one call of the tool; building or playing takes longer
slow_limit=$(scaled 180)
# untagged_images_as BEFORE [RUN...]: no untagged image has come since
# BEFORE's list but another run's: one labelled as a run (run_label) that
# is neither this script nor one of the RUNs (the checks it started) is that
# run's to remove, and may stand untagged for a moment in a case beside
# this one (seen while InterruptedLeavesNothing's killed run was swept).
untagged_images_as() {
    local before=$1 new="" id run
    shift
    for id in $(comm -13 <(echo "$before") <(with_tool images -q --filter dangling=true | sort)); do
        run=$(with_tool image inspect -f "{{index .Config.Labels \"$run_label\"}}" "$id" 2>/dev/null) || run=""
        case " $$ $* " in
        *" $run "*) new="$new $id (run $run's)" ;;
        *) [ -n "$run" ] && [ "$run" != "<no value>" ] || new="$new $id (no run's)" ;;
        esac
    done
    [ -z "$new" ] || fail "untagged images left behind:$new"
}
# build_image WHAT TAG LABEL [IIDFILE]: a (binary) as the image target
# builds it, tagged TAG and labelled LABEL (KEY=VALUE), its ID in IIDFILE
# where one is given; a step, WHAT, within slow_limit. Its options file goes
# in the script's scratch.
# shellcheck disable=SC2154 # binary and scratch are the script's
build_image() {
    local options=$scratch/image-options
    options_with "${check_args[0]}" "binary=$binary" "tag=$2" "label=$3" "iidfile=${4:-}" >"$options"
    step "$slow_limit" "$1" bash "$source/cmake/image.sh" "$options"
}
is_podman() { [ "$(basename "$tool")" = podman ]; }
# make_pause_image: podman makes its pause image for a user's first pod, and
# two first pods at once each make one: the one left untagged is no run's,
# and a case would find it left behind. A pod of the script's own, gone at
# once, makes it where it is missing; docker has none to make. pause_pod
# names that pod until it is gone, for the script's clean-up (remove_run).
make_pause_image() {
    is_podman || return 0
    pause_pod=a-test-$$-pause
    with_tool_slow pod create --network none --name "$pause_pod" >/dev/null || fail "podman cannot make a pod here"
    with_tool pod rm -f "$pause_pod" >/dev/null && pause_pod=""
}

# with_tool ARGUMENT...: the tool (podman or docker) with these arguments,
# as a step within step_limit; with_tool_slow, within slow_limit.
with_tool() { step "$step_limit" "$(basename "$tool") $*" "$tool" "$@"; }
with_tool_slow() { step "$slow_limit" "$(basename "$tool") $*" "$tool" "$@"; }

# inspect_own ARGUMENT...: an image inspect of an image this run made and
# holds, and once more where podman (4.3, at least) read the store while
# another run removed its image, which holds the same layer, and said the
# image was not known (seen with two checks side by side, as a user); on a
# RETRIED line, as cmake/image.sh goes past its build's races.
inspect_own() {
    local out rc=0
    out=$(with_tool image inspect "$@" 2>"$scratch/inspect.err") || rc=$?
    if [ "$rc" != 0 ] && grep -qE 'image not known|locating item named "manifest"|layer not known' "$scratch/inspect.err"; then
        echo "RETRIED: $(basename "$tool") image inspect: podman saw another run's image half removed ($(head -n 1 "$scratch/inspect.err")); once more" >&2
        sleep 1
        rc=0
        out=$(with_tool image inspect "$@") || rc=$?
    else
        cat "$scratch/inspect.err" >&2
    fi
    printf '%s\n' "$out"
    return "$rc"
}
id_of() { sed 's/^sha256://'; }
host_pid() { with_tool inspect -f '{{.State.Pid}}' "$1"; }
# Its real, effective, saved and file-system uids (gids: gids PID) as its
# own user namespace sees them: /proc shows the host's, which rootless
# podman shifts into the user's subordinate range.
uids() { "$observe" uids "$1"; }
gids() { "$observe" gids "$1"; }
# The folder of the cgroup that holds the process's CPU controller.
# Nothing, and failure, where the process is gone.
cpu_cgroup() {
    local line ctl path lines
    lines=$(cat "/proc/$1/cgroup" 2>/dev/null) && [ -n "$lines" ] || return 1
    while IFS= read -r line; do
        ctl=${line#*:}; ctl=${ctl%%:*}; path=${line#*:*:}
        case ",$ctl," in *,cpu,*) echo "/sys/fs/cgroup/$ctl$path"; return ;; esac
    done <<<"$lines"
    path=$(sed -n 's/^0:://p' <<<"$lines")
    [ -n "$path" ] || return 1
    [ -d /sys/fs/cgroup/unified ] && echo "/sys/fs/cgroup/unified$path" || echo "/sys/fs/cgroup$path"
}
# uses_its_quota WHO CGROUP MILLIS: the one rule for a CPU quota, the check
# library's (a_observe quota): CGROUP holds a quota of MILLIS thousandths
# of a processor, and its processes use it over a window, no more and,
# unless others had the processor it wanted, no less; what was measured is shown.
uses_its_quota() {
    local said rc=0
    said=$("$observe" quota "$2" "$3" 2) || rc=$?
    case $rc in
    0) note "$1: $said" ;;
    3) cannot_check not-readable "$1's use of its CPU quota: ${said#not compared: }" ;;
    *) fail "$1 does not use its CPU quota of ${3}m: ${said//$'\n'/; }" ;;
    esac
}

# unprivileged WHO PID: no capability in any set, no new privileges, a
# seccomp filter (a_observe's unprivileged).
unprivileged() {
    local said
    said=$("$observe" unprivileged "$2") || fail "$1 is not locked down: ${said#process * }"
}
# locked_down WHO PID: what the locked-down run and the manifest promise of
# the process: unprivileged, the runtime's seccomp filter among it, a
# read-only root, namespaces of its own and no mount but the runtime's own
# (a_observe's runtime-mounts-only).
locked_down() {
    local who=$1 pid=$2 said rc=0
    unprivileged "$who" "$pid"
    own_namespaces "$who" "$pid"
    said=$("$observe" runtime-mounts-only "$pid") || rc=$?
    case $rc in
    0) ;;
    3) cannot_check not-readable "$who's mounts: its mountinfo cannot be read here" ;;
    *) fail "$who: ${said#process * }" ;;
    esac
}

# own_namespaces WHO PID: its PID, network, IPC, UTS and mount namespaces are
# its own, none the host's (this script's, which a_observe shares). The
# others are the host's by design, and are only shown: the cgroup namespace
# under podman on cgroup v1, the user namespace in a rootful container, the
# time namespace always.
own_namespaces() {
    local who=$1 pid=$2 said rc=0
    said=$("$observe" own-namespaces "$pid") || rc=$?
    case $rc in
    0) note "$who: its own PID, network, IPC, UTS and mount namespaces; the host's: ${said#the asker\'s: }" ;;
    3) cannot_check not-readable "$who's namespaces: ${said#not compared: }" ;;
    *) fail "$who does not have namespaces of its own: ${said#process * }" ;;
    esac
}

# Whether the run whose PID is given is still going: a process of that ID
# that is one of these scripts.
# run_is_alive PID: a container script runs as PID. Only a PID that says
# so may be judged gone: an empty one (a label that could not be read, as
# podman may fail a read while another run writes) is alive.
run_is_alive() {
    [[ $1 =~ ^[0-9]+$ ]] || return 0
    [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -q 'tests/container/'
}

# job_unfinished PID: PID is a background job of this shell that has not ended.
# bash reaps a job as it ends, and then knows it as not running, where
# another process may already have taken its PID.
job_unfinished() { [[ " $(jobs -rp | tr '\n' ' ') " == *" $1 "* ]]; }

# end_stopping CONTAINER: podman before 4.4 removes a container that a killed
# `podman stop` left "stopping" without ending its process, which then spins
# on with no container to show for it. That process is ended first, known
# as the child of the container's conmon, whose command line names it.
end_stopping() {
    local state pid conmon id
    is_podman || return 0
    read -r state pid conmon id < <(with_tool inspect -f '{{.State.Status}} {{.State.Pid}} {{.State.ConmonPid}} {{.Id}}' "$1" \
        2>/dev/null) && [ "$state" = stopping ] && [ "${pid:-0}" -gt 0 ] || return 0
    [ "$(stat_field "$pid" 4)" = "$conmon" ] && tr '\0' ' ' <"/proc/$conmon/cmdline" | grep -qF -- "-c $id " || return 0
    note "$1: stopping, as a killed podman stop left it; its process $pid is ended first"
    kill -KILL "$pid"
}

# Removes everything named after the run NAME (a-test-PID): pods, containers,
# its image; and where given, its image by name and by ID, with the
# containers made from it. A client ended mid-call may leave its daemon to
# finish the call a moment later, so it looks again until a pass finds
# nothing.
remove_run() {
    local name=$1 image=${2:-} id=${3:-} pass found n
    for pass in 1 2 3 4 5; do
        found=false
        if is_podman; then
            for n in $(with_tool pod ps --format '{{.Name}}' | grep -E "^$name-"); do
                with_tool pod rm -f "$n" >/dev/null; found=true
            done
        fi
        for n in $( {
            with_tool ps -a --format '{{.Names}}' | grep -E "^$name(-|$)"
            [ -z "$id" ] || with_tool ps -a -q --filter "ancestor=$id"
        } | sort -u); do
            end_stopping "$n"
            with_tool rm -f "$n" >/dev/null; found=true
        done
        # An image that a build ended mid-way had made but not yet tagged
        # is known by the run's label alone.
        for n in $( {
            with_tool images --format '{{.Repository}}:{{.Tag}}' | grep -E "(^|/)$name:"
            with_tool images -q --filter dangling=true --filter "label=$run_label=${name#a-test-}"
            [ -z "$image" ] || ! with_tool image inspect "$image" >/dev/null 2>&1 || echo "$image"
            [ -z "$id" ] || ! with_tool image inspect "$id" >/dev/null 2>&1 || echo "$id"
        } | sort -u); do
            with_tool rmi -f "$n" >/dev/null 2>&1; found=true
        done
        $found || return 0
        ((pass < 5)) && sleep 1
    done
    echo "  $name: still removing after $pass passes"
}

# What runs that are gone left: their own things, their stand-ins, and
# their scratch folders.
remove_stale_runs() {
    local pid what
    for pid in $( {
        with_tool ps -a --format '{{.Names}}'
        is_podman && with_tool pod ps --format '{{.Name}}'
        with_tool images --format '{{.Repository}}'
    } 2>/dev/null | grep -oE 'a-test-[0-9]+' | sed 's/^a-test-//' | sort -u); do
        run_is_alive "$pid" && continue
        note "removing what run $pid left: it is gone"
        remove_run "a-test-$pid"
    done
    if is_podman; then
        for what in $(with_tool pod ps --filter "label=$stand_in_label" --format '{{.Name}}'); do
            pid=$(with_tool pod inspect -f "{{index .Labels \"$stand_in_label\"}}" "$what" 2>/dev/null) || continue
            run_is_alive "$pid" && continue
            note "removing the stand-in pod $what that run $pid made: it is gone"
            with_tool pod rm -f "$what" >/dev/null
        done
    fi
    # The suite's scratch folders, as the hold sweeps them.
    "$hold" --sweep || fail "$hold --sweep failed"
    for what in $(with_tool images --filter "label=$stand_in_label" --format '{{.ID}}'); do
        pid=$(with_tool image inspect -f "{{index .Config.Labels \"$stand_in_label\"}}" "$what" 2>/dev/null) || continue
        run_is_alive "$pid" && continue
        note "removing the stand-in image $what that run $pid made: it is gone"
        with_tool rmi -f "$what" >/dev/null
    done
}

# How this podman's kube play plays a Deployment of REPLICAS (the number it
# plays) and names its pods: podman before 4.4 plays every replica, as
# NAME-pod-N; 4.4 and later one, as NAME-pod, unless --multiple-pods (which
# play() passes where kube play has it) asks for each. The pods of NAME, as
# an extended regular expression: replica_pods NAME.
multiple_pods() { with_tool kube play --help 2>/dev/null | grep -q -- '--multiple-pods'; }
replicas_played() {
    local version
    version=$(with_tool version -f '{{.Client.Version}}')
    if [ "$(printf '%s\n' 4.4 "$version" | sort -V | head -n 1)" != 4.4 ] || multiple_pods; then
        echo "$1"
    else
        echo 1
    fi
}
replica_pods() { echo "^$1-pod(-[0-9]+)?\$"; }
# replica_containers NAME [OPTION...]: the containers a of NAME's replicas,
# by name, as the tool's ps lists them with these options (-a: stopped too).
replica_containers() {
    local pods
    pods=$(replica_pods "$1")
    shift
    with_tool ps "$@" --format '{{.Names}}' | grep -E "${pods%\$}-a\$"
}

# The user's own replicas of deployment.yaml (podman): pods of a that are no
# stand-ins.
user_pods() {
    local p
    is_podman || return 0
    for p in $(with_tool pod ps --format '{{.Name}}' | grep -E "$(replica_pods a)"); do
        [ -z "$(with_tool pod inspect -f "{{index .Labels \"$stand_in_label\"}}" "$p")" ] && echo "$p"
    done
}

# usable_or_skip DIR: says whether the tool can be used here (what it says,
# in DIR); exits SKIP where not. Sets `rootless`, and `limits_ignored` to
# the reason where the tool ignores resource limits.
rootless=false limits_ignored=""
usable_or_skip() {
    if [ -z "$tool" ] || ! command -v "$tool" >/dev/null; then
        skip no-tool "neither podman nor docker was found at configure time"
    fi
    # The cases run in the build's tests folder, not where ctest was started.
    case ${CONTAINERS_CONF:-/} in
    /*) ;;
    *)
        skip refused "CONTAINERS_CONF=$CONTAINERS_CONF is a relative path, and the cases run in $PWD: give its absolute path"
        ;;
    esac
    timeout "$(scaled 60)" "$tool" info >"$1/info" 2>&1 || skip_as_refused "be used" "$1/info"
    is_podman || return 0
    local mode
    mode=$(with_tool info -f '{{.Host.Security.Rootless}} {{.Host.CgroupsVersion}}')
    [ "${mode% *}" = true ] && rootless=true
    if [ "$mode" = "true v1" ]; then
        limits_ignored="rootless podman ignores resource limits on cgroup v1 (it says: \"Resource limits are not supported and ignored on cgroups V1 rootless systems\")"
    fi
}
# hint FILE: the advice that fits what the tool said in FILE, where one does.
hint() {
    is_podman || return 0
    if grep -q 'crun' "$1"; then
        note "crun refuses this machine's cgroups: point CONTAINERS_CONF at a containers.conf with"
        note "runtime = \"runc\", as .ci/containers.conf does (docs/containers.md)"
    elif grep -qiE 'rlimit|ulimit' "$1"; then
        note "podman's default ulimits are above this machine's hard limits: point CONTAINERS_CONF at a"
        note "containers.conf with lower default_ulimits, as .ci/containers.conf does (docs/containers.md)"
    fi
}
# What the tool said on standard input, in a line: its last error, not a
# warning before it ("/" is not a shared mount), where it gave one.
said() {
    local lines
    lines=$(grep -v '^ *$')
    grep -viE 'level=warn|^warn' <<<"$lines" | tail -n 1 | grep . || tail -n 1 <<<"$lines"
}
# skip_as_refused WHAT FILE: says that the tool refused WHAT, in its own words from
# FILE, with the advice that fits, and skips.
skip_as_refused() {
    sed 's/^/  | /' "$2"
    hint "$2"
    skip refused "$tool cannot $1 here: $(said <"$2")"
}
# skip_unless_builds NAME DIR: after a build failed, whether the tool can
# build anything here: an image of one empty file (from a file named
# Dockerfile, which both tools look for), named NAME (a tag of the run's
# name, which its clean-up removes) and labelled as this run's, built in DIR
# and removed. Where it cannot build even that (a root whose / is not a
# mount point, for one), the case skips in the tool's words; where it can,
# the failure was the image's own, for the caller to fail on. Tried only
# after a failure: under emulation a build takes many seconds.
skip_unless_builds() {
    mkdir -p "$2/probe" && : >"$2/probe/empty" && printf 'FROM scratch\nCOPY empty /empty\n' >"$2/probe/Dockerfile"
    local fresh=(--layers=false --no-cache) # nothing cached, nothing left untagged
    is_podman || fresh=(--no-cache --rm --force-rm)
    if ! DOCKER_BUILDKIT=0 with_tool_slow build --quiet "${fresh[@]}" --label "$run_label=$$" -t "$1" "$2/probe" \
        >/dev/null 2>"$2/probe.err"; then
        with_tool rmi -f "$1" >/dev/null 2>&1
        skip_as_refused "build an image" "$2/probe.err"
    fi
    with_tool rmi "$1" >/dev/null || fail "cannot remove the probe image $1"
}

# The manifest on standard input as this machine can play it: where the tool
# ignores resource limits, without them, as runc would otherwise refuse them.
playable_here() {
    if [ -z "$limits_ignored" ]; then
        cat
        return
    fi
    awk '{
        match($0, /^ */)
        if (dropping && ($0 ~ /^ *$/ || RLENGTH > depth)) next
        dropping = 0
        if ($0 ~ /^ *resources: *$/) { dropping = 1; depth = RLENGTH; next }
        print
    }'
}
# play FILE: kube play, from FILE's folder (it builds an image from a
# subfolder of an image's name). Rootless, with no network: a needs none,
# and rootless podman's own network needs /dev/net/tun, which not every
# machine gives. Rootful, with the pod network, as the manifest asks: a
# --network option would override its hostNetwork.
play() {
    local options=()
    ! $rootless || options=(--network none)
    ! multiple_pods || options+=(--multiple-pods)
    (cd "$(dirname "$1")" && with_tool_slow kube play "${options[@]}" "$1" >/dev/null 2>"$1.err")
}
