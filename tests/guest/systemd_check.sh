#!/usr/bin/env bash
# a under systemd, in the cgroup v2 machine (machine_run.sh runs it there).
# As root, the shipped units, installed in /etc/systemd/system with
# ExecStart= naming the case's a: two copies spin in a.slice, each as a
# dynamic user with no capability; a CPU quota on one unit, then on the
# slice, shows in cpu.max and throttles; the running unit's exposure is
# within the limit that CI checks offline (packaging/units.sh); systemctl
# stop ends a running copy and a stopped one at once, each unit inactive,
# not failed. As the machine's ordinary user, systemd-run --user --scope
# with a CPU quota runs a throttled, through the delegated controller, and
# systemctl --user stop ends it. As the package, root installs the .deb
# that --package names: its units start a copy of its /usr/bin/a, stopped
# at once, and purging it removes them. Nothing is left in the cgroups.
#   systemd_check.sh OPTIONS-FILE root|user|package [DEB]
# The file gives source, programs and observe, as the case's disk holds
# them; package installs DEB.
set -u
here=$(dirname "$0")
# shellcheck source=tests/container/lib.sh
. "$here/../container/lib.sh"
source="" programs="" observe=""
read_options "${1:?usage: systemd_check.sh OPTIONS-FILE root|user|package [DEB]}" source programs observe
as=${2:?usage: systemd_check.sh OPTIONS-FILE root|user|package [DEB]} package=${3:-}
case $as in root | user | package) ;; *) echo "systemd_check.sh: root, user or package, not $as" >&2; exit 2 ;; esac
binary=$(program a "$programs") || exit 1
units=/etc/systemd/system

# shellcheck disable=SC2317 # run by the traps
cleanup() {
    end_step
    if [ "$as" = root ]; then
        systemctl stop a@1.service a@2.service a.slice 2>/dev/null
        rm -f "$units/a@.service" "$units/a.slice"
        systemctl daemon-reload
    elif [ "$as" = package ]; then
        systemctl stop a@packaged.service a.slice 2>/dev/null
        dpkg --purge a-spinner >/dev/null 2>&1
        systemctl daemon-reload
    else
        systemctl --user stop a-check.scope 2>/dev/null
    fi
}
trap 'cleanup; end_watchdog' EXIT
on_signals
deadline

# main_pid UNIT: its main process, or nothing.
main_pid() {
    local pid
    pid=$(systemctl "${user_flag[@]}" show -P MainPID "$1" 2>/dev/null)
    [ -n "$pid" ] && [ "$pid" != 0 ] && echo "$pid"
}
# in_cgroup WHO PID PATH: PID's cgroup is PATH, under /sys/fs/cgroup.
in_cgroup() {
    local cg
    cg=$(cpu_cgroup "$2")
    [ "$cg" = "/sys/fs/cgroup$3" ] || fail "$1 is in the cgroup ${cg#/sys/fs/cgroup}, not $3"
}
# spinning WHO PID: it spins (a_observe), or the case fails saying what was seen.
spinning() {
    local said
    said=$(spins "$2") || fail "$1 ($2) does not spin: $said"
}
# a_slice_empty: no cgroup is left in a.slice.
a_slice_empty() {
    local left
    left=$(find /sys/fs/cgroup/a.slice -mindepth 1 -type d 2>/dev/null)
    [ -z "$left" ] || fail "left in a.slice: $left"
}
# throttled_to WHO CGROUP QUOTA PID...: CGROUP's cpu.max is QUOTA per 100
# ms, its nr_throttled grows, and the PIDs together use no more than about
# QUOTA of a processor (a loaded machine may give them less).
throttled_to() {
    local who=$1 cg=$2 quota=$3 before share total=0 pid
    shift 3
    [ "$(cat "$cg/cpu.max" 2>/dev/null)" = "$quota 100000" ] ||
        fail "$who: cpu.max is $(cat "$cg/cpu.max" 2>/dev/null), not $quota 100000"
    before=$(throttled "$cg")
    for pid in "$@"; do
        share=$(cpu_use "$pid" "$(scaled 2)") || { fail "$who: the processor time of $pid: $share"; return; }
        total=$(awk -v a="$total" -v b="$share" 'BEGIN { printf "%.2f", a + b }')
    done
    note "$who: $quota us per 100 ms; a share of $total of a processor; throttled periods: $before, then $(throttled "$cg")"
    [ "$(throttled "$cg")" -gt "$before" ] || fail "$who: nr_throttled did not grow ($before)"
    awk -v s="$total" -v q="$quota" 'BEGIN { exit !(s <= q / 100000 + 0.1) }' ||
        fail "$who: a share of $total of a processor, above its quota of $quota per 100000"
}
# gone PID: ended (a child of this shell's may wait to be reaped);
# stopped PID: in state T. Asked by wait_until.
# shellcheck disable=SC2317
gone() { [ ! -e "/proc/$1" ] || [ "$(stat_field "$1" 3)" = Z ]; }
# shellcheck disable=SC2317
stopped() { [ "$(stat_field "$1" 3)" = T ]; }
# in_scope PID: in the user's scope a-check.scope, as systemd-run puts it
# before it runs a in its own process.
# shellcheck disable=SC2317
in_scope() { case $(cpu_cgroup "$1") in */user@"$(id -u)".service/*/a-check.scope) return 0 ;; esac; return 1; }
# ends_at_once WHO UNIT PID: systemctl stop UNIT ends PID within 5 s (a
# stopped copy too: systemd sends SIGCONT after SIGTERM), and the unit is
# then inactive, its result success.
ends_at_once() {
    local who=$1 unit=$2 pid=$3 start=$SECONDS state result
    step "$(scaled 30)" "systemctl stop $unit" systemctl "${user_flag[@]}" stop "$unit" || fail "$who: systemctl stop $unit failed"
    wait_until "$(scaled 5)" gone "$pid" || fail "$who: $pid still runs $((SECONDS - start)) s after systemctl stop $unit"
    note "$who: ended $((SECONDS - start)) s after systemctl stop"
    [ "$as" = user ] && return
    state=$(systemctl show -P ActiveState "$unit") result=$(systemctl show -P Result "$unit")
    [ "$state $result" = "inactive success" ] || fail "$who: $unit is $state, its result $result, not inactive and success"
}

user_flag=()
if [ "$as" = root ]; then
    begin_check "the shipped units, installed with ExecStart=$binary"
    if ! { sed "s|@bindir@|$(dirname "$binary")|" "$source/a@.service" >"$units/a@.service" &&
        cp "$source/a.slice" "$units/a.slice" && systemctl daemon-reload; }; then
        fail "cannot install the units"
    fi

    begin_check "systemctl start a@1 a@2: each spins in a.slice as a dynamic user, with no capability"
    step "$(scaled 60)" "systemctl start a@1 a@2" systemctl start a@1.service a@2.service || fail "systemctl start a@1 a@2 failed"
    pids=()
    for n in 1 2; do
        pid=$(main_pid "a@$n.service") || { fail "a@$n has no main process"; continue; }
        pids+=("$pid")
        spinning "a@$n" "$pid"
        in_cgroup "a@$n" "$pid" "/a.slice/a@$n.service"
        uid=$("$observe" uids "$pid") uid=${uid%% *}
        ((uid >= 61184 && uid <= 65519)) || fail "a@$n runs as uid $uid, not one of systemd's dynamic users (61184 to 65519)"
        unprivileged "a@$n" "$pid"
        note "a@$n: $pid, uid $uid ($(id -un "$uid" 2>/dev/null || echo "no name")), in $(cpu_cgroup "$pid")"
    done

    begin_check "its exposure, as this machine's systemd-analyze security rates the running unit"
    limit=$(bash "$source/packaging/units.sh" limit)
    if ! out=$(step "$(scaled 60)" "systemd-analyze security" systemd-analyze security --threshold="$limit" a@1.service 2>&1); then
        fail "above $limit tenths:"
        grep -E '✗|Overall' <<<"$out" | sed 's/^/    /'
    fi
    note "$(grep -o 'Overall exposure level.*' <<<"$out")"

    if ((${#pids[@]} == 2)); then
        begin_check "a quota on a@1 throttles it, and one on a.slice both copies"
        systemctl set-property --runtime a@1.service CPUQuota=50% || fail "systemctl set-property a@1 CPUQuota=50% failed"
        throttled_to "a@1" /sys/fs/cgroup/a.slice/a@1.service 50000 "${pids[0]}"
        systemctl set-property --runtime a@1.service CPUQuota= || fail "cannot clear a@1's quota"
        systemctl set-property --runtime a.slice CPUQuota=50% || fail "systemctl set-property a.slice CPUQuota=50% failed"
        throttled_to "a.slice" /sys/fs/cgroup/a.slice 50000 "${pids[@]}"

        begin_check "systemctl stop ends a running copy and a stopped one at once, each unit inactive"
        ends_at_once "a@1, running" a@1.service "${pids[0]}"
        systemctl kill -s STOP a@2.service || fail "systemctl kill -s STOP a@2 failed"
        wait_until "$(scaled 5)" stopped "${pids[1]}" || fail "a@2 is not stopped after systemctl kill -s STOP: $(stat_field "${pids[1]}" 3)"
        ends_at_once "a@2, stopped" a@2.service "${pids[1]}"
    fi

    begin_check "nothing is left in a.slice"
    systemctl stop a.slice || fail "systemctl stop a.slice failed"
    a_slice_empty
elif [ "$as" = package ]; then
    begin_check "the .deb: its units start its /usr/bin/a, and apt-get purge removes them"
    [[ $package == /*.deb && -f $package ]] || fail "--package names no .deb: $package"
    if ! step "$(scaled 120)" "apt-get install $package" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q "$package" >/dev/null; then
        fail "apt-get install $package failed"
    elif ! grep -qx 'ExecStart=/usr/bin/a' /usr/lib/systemd/system/a@.service; then
        fail "the .deb's a@.service does not run /usr/bin/a: $(grep ExecStart= /usr/lib/systemd/system/a@.service)"
    elif ! step "$(scaled 60)" "systemctl start a@packaged" systemctl start a@packaged.service; then
        fail "systemctl start a@packaged failed"
    elif ! pid=$(main_pid a@packaged.service); then
        fail "a@packaged has no main process"
    else
        [ "$(readlink "/proc/$pid/exe")" = /usr/bin/a ] || fail "a@packaged runs $(readlink "/proc/$pid/exe"), not /usr/bin/a"
        spinning "a@packaged" "$pid"
        in_cgroup "a@packaged" "$pid" /a.slice/a@packaged.service
        ends_at_once "a@packaged" a@packaged.service "$pid"
        note "a@packaged: $pid, /usr/bin/a, started from the .deb's units, stopped"
    fi
    step "$(scaled 120)" "apt-get purge a-spinner" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q a-spinner \
        >/dev/null || fail "apt-get purge a-spinner failed"
    for f in /usr/bin/a /usr/lib/systemd/system/a@.service /usr/lib/systemd/system/a.slice; do
        [ ! -e "$f" ] || fail "$f is left after apt-get purge"
    done
    a_slice_empty
else
    user_flag=(--user)
    begin_check "systemd-run --user --scope -p CPUQuota=50%: it spins in its scope, throttled"
    # systemd-run --scope runs a in its own process, once in the scope.
    systemd-run --user --scope --unit=a-check -p CPUQuota=50% "$binary" </dev/null >/dev/null 2>&1 &
    pid=$!
    if wait_until "$(scaled 30)" in_scope "$pid"; then
        spinning "a" "$pid"
        cg=$(cpu_cgroup "$pid")
        note "a: $pid, in $cg"
        throttled_to "the scope" "$cg" 50000 "$pid"
        begin_check "systemctl --user stop ends it at once, and nothing is left"
        ends_at_once "the scope" a-check.scope "$pid"
        wait_child "$(scaled 10)" "$pid" >/dev/null
        [ ! -d "$cg" ] || fail "its scope's cgroup is left: $cg"
    else
        fail "a ($pid) is not in a-check.scope under the user's manager within $(scaled 30) s: $(cpu_cgroup "$pid")"
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
fi
finish "a ran and ended under systemd as $as"
