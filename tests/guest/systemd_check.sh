#!/usr/bin/env bash
# a under systemd, in the cgroup v2 machine (machine_run.sh runs it there).
#   root: the shipped system units, installed in /etc/systemd/system with
#     ExecStart= naming the case's a: two copies spin in a.slice, each as a
#     dynamic user with no capability; each CPU quota of the table
#     (tests/harness/quotas), set on one unit, then on the slice, while they
#     run, is the copies' load by the one rule; the running unit's exposure is
#     within the limit that CI checks offline (packaging/units.sh);
#     systemctl stop ends a running copy and a stopped one at once, each
#     unit inactive, not failed.
#   user: as the machine's ordinary user, systemd-run --user --scope runs
#     a held to each quota of the table set while it runs, through the
#     delegated controller, and systemctl --user stop ends it.
#   user-unit: as that user, the user's units as cmake --install put them
#     under ~/.local (the case's home_install): two copies spin in the
#     user's a.slice, locked down, within the user's exposure limit; each
#     quota of the table set at run time on that slice holds both, a timer
#     ends one, and stopping the slice the other at once.
#   package: root installs the .deb DEB with two system copies and one of
#     the user's running: installing it over itself restarts each with the
#     new a, and so does the .rpm's %postun of an upgrade, whose %preun of a
#     removal ends them (its scriptlets rpm-postun and rpm-preun, beside
#     DEB); purging the .deb ends every copy and leaves no unit file and no
#     unit systemd knows. Both removals meet users' managers that never
#     answer, and end all the same, within the packages' limits.
# Nothing is left in the cgroups.
#   systemd_check.sh OPTIONS-FILE root|user|user-unit|package [DEB]
# The file gives source, programs, observe and home_install, as the case's
# disk holds them.
set -u
here=$(dirname "$0")
# shellcheck source=tests/container/lib.sh
. "$here/../container/lib.sh"
source="" programs="" observe="" home_install=""
usage="usage: systemd_check.sh OPTIONS-FILE root|user|user-unit|package [DEB]"
read_options "${1:?$usage}" source programs observe home_install
as=${2:?$usage} package=${3:-}
case $as in root | user | user-unit | package) ;; *) echo "systemd_check.sh: $usage" >&2; exit 2 ;; esac
binary=$(program a "$programs") || exit 1
units=/etc/systemd/system
# The manager that the check asks: the system's, or the user's own; ctl is
# systemctl asking it (a step, which runs a program, names systemctl).
manager=()
case $as in user | user-unit) manager=(--user) ;; esac
ctl() { systemctl "${manager[@]}" "$@"; }
# The machine's ordinary user (machine.sh), whose manager root reaches with
# user_ctl.
machine_user=a-user
# shellcheck disable=SC2317 # asked through main_pid and no_unit_known
user_ctl() { systemctl --user -M "$machine_user@" "$@"; }

# home_files: the files the home install holds, relative to the home folder.
home_files() { (cd "$home_install" && find . -type f | sed 's|^\./||'); }
# remove_home_install: its files gone from the home folder, the quota set on
# the user's a.slice with them, and the user's manager told.
remove_home_install() {
    systemctl --user revert a.slice >/dev/null 2>&1
    home_files | while IFS= read -r f; do rm -f "$HOME/$f"; done
    systemctl --user daemon-reload
}
call_watcher=""
# shellcheck disable=SC2317 # run by clean_up
remove_installed() {
    [ -z "$call_watcher" ] || kill "$call_watcher" 2>/dev/null
    case $as in
    root)
        systemctl stop a.slice 2>/dev/null
        rm -f "$units/a@.service" "$units/a.slice"
        systemctl daemon-reload
        ;;
    user) systemctl --user stop a-check.scope 2>/dev/null ;;
    user-unit)
        systemctl --user stop a.slice 2>/dev/null
        remove_home_install
        ;;
    package)
        free_user_managers
        user_ctl stop a.slice 2>/dev/null
        systemctl stop a.slice 2>/dev/null
        dpkg --purge a-spinner >/dev/null 2>&1
        systemctl daemon-reload
        ;;
    esac
}
case_scratch remove_installed

# main_pid UNIT [SYSTEMCTL]: its main process, or nothing; SYSTEMCTL asks
# another manager than the check's (user_ctl).
main_pid() {
    local pid
    pid=$("${2:-ctl}" show -P MainPID "$1" 2>/dev/null)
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
    said=$(spins_in_user_code "$2") || fail "$1 ($2) does not spin: $said"
}
# runs WHO PID PATH: PID runs the a at PATH, and spins.
runs() {
    local exe
    exe=$(readlink "/proc/$2/exe")
    [ "$exe" = "$3" ] || fail "$1 ($2) runs $exe, not $3"
    spinning "$1" "$2"
}
# a_slice_empty CGROUP: no cgroup is left in CGROUP, an a.slice.
a_slice_empty() {
    local left
    left=$(find "$1" -mindepth 1 -type d 2>/dev/null)
    [ -z "$left" ] || fail "left in $1: $left"
}
# no_unit_known WHO [SYSTEMCTL]: this check's manager knows no unit of a's;
# SYSTEMCTL asks another (user_ctl). Root's checks run beside the user's,
# so a user's check that asked the system's would see root's copies.
no_unit_known() {
    local known
    known=$("${2:-ctl}" list-units --all --plain --no-legend 'a@*' a.slice 2>&1)
    [ -z "$known" ] || fail "$1 still knows: $known"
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
# all_gone WHO WHEN PID...: each PID ends within 5 s.
all_gone() {
    local who=$1 when=$2 start=$SECONDS pid
    shift 2
    for pid in "$@"; do
        wait_until "$(scaled 5)" gone "$pid" || fail "$who: $pid still runs $((SECONDS - start)) s after $when"
    done
}
# ends_at_once WHO UNIT PID...: systemctl stop UNIT ends each PID within
# 5 s (a stopped copy too: systemd sends SIGCONT after SIGTERM), and the
# unit is then inactive, a service's result success.
ends_at_once() {
    local who=$1 unit=$2 start=$SECONDS
    shift 2
    step "$(scaled 30)" "systemctl stop $unit" systemctl "${manager[@]}" stop "$unit" ||
        fail "$who: systemctl stop $unit failed"
    all_gone "$who" "systemctl stop $unit" "$@"
    note "$who: ended $((SECONDS - start)) s after systemctl stop"
    [ "$as" = user ] || ended_clean "$who" "$unit"
}
# settled UNIT: no stop or start of UNIT under way.
# shellcheck disable=SC2317 # asked by wait_until
settled() {
    case $(ctl show -P ActiveState "$1" 2>/dev/null) in
    activating | deactivating | reloading | refreshing) return 1 ;;
    esac
}
# ended_clean WHO UNIT: UNIT is inactive, a service's result success, once
# its manager has settled: gone counts a zombie as ended, and a loaded
# manager may reap it and say so a moment later.
ended_clean() {
    local state result
    wait_until "$(scaled 5)" settled "$2"
    state=$(ctl show -P ActiveState "$2") result=$(ctl show -P Result "$2")
    case "$state $result" in "inactive success" | "inactive ") ;;
    *) fail "$1: $2 is $state, its result $result, not inactive and success" ;; esac
}
# exposure_within MANAGER UNIT: the running UNIT's exposure, as this
# machine's systemd-analyze security rates it, is within MANAGER's limit.
exposure_within() {
    local limit out
    begin_check "its exposure, as this machine's systemd-analyze security rates the running unit"
    limit=$(bash "$source/packaging/units.sh" limit "$1")
    if ! out=$(step "$(scaled 60)" "systemd-analyze security" systemd-analyze security "${manager[@]}" \
        --threshold="$limit" "$2" 2>&1); then
        fail "above $limit tenths:"
        grep -E '✗|Overall' <<<"$out" | sed 's/^/    /'
    fi
    note "$(grep -o 'Overall exposure level.*' <<<"$out")"
}
# quotas_set WHO UNIT CGROUP: each quota of the table set on UNIT while its
# copies run (systemctl set-property --runtime), each used by CGROUP's
# processes by the one rule; then the quota cleared.
quotas_set() {
    local who=$1 unit=$2 cg=$3 m
    for m in $(quotas); do
        if ctl set-property --runtime "$unit" CPUQuota="$(as_percent "$m")"; then
            uses_its_quota "$who at CPUQuota=$(as_percent "$m")" "$cg" "$m"
        else
            fail "systemctl set-property --runtime $unit CPUQuota=$(as_percent "$m") failed"
        fi
    done
    ctl set-property --runtime "$unit" CPUQuota= || fail "cannot clear $unit's quota"
}
# apt WHAT ARGUMENT...: apt-get with these, quietly, as a step.
apt() {
    local what=$1
    shift
    step "$(scaled 120)" "$what" env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" >/dev/null
}

# The shipped system units: two copies, quotas, stops.
check_root() {
    local n pid uid pids=()
    begin_check "the shipped units, installed with ExecStart=$binary"
    if ! { sed "s|@bindir@|$(dirname "$binary")|" "$source/a@.service" >"$units/a@.service" &&
        cp "$source/a.slice" "$units/a.slice" && systemctl daemon-reload; }; then
        fail "cannot install the units"
    fi

    begin_check "systemctl start a@1 a@2: each spins in a.slice as a dynamic user, with no capability"
    step "$(scaled 60)" "systemctl start a@1 a@2" systemctl start a@1.service a@2.service || fail "systemctl start a@1 a@2 failed"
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

    exposure_within system a@1.service

    if ((${#pids[@]} == 2)); then
        begin_check "each quota of the table, set while it runs, on a@1 holds it, and on a.slice both copies"
        # a@2 stopped meanwhile: running, it would take half of the slice's
        # share from a@1 beside the spinner that the rule compares with.
        systemctl kill -s STOP a@2.service || fail "systemctl kill -s STOP a@2 failed"
        quotas_set "a@1" a@1.service /sys/fs/cgroup/a.slice/a@1.service
        systemctl kill -s CONT a@2.service || fail "systemctl kill -s CONT a@2 failed"
        quotas_set "a.slice" a.slice /sys/fs/cgroup/a.slice

        begin_check "systemctl stop ends a running copy and a stopped one at once, each unit inactive"
        ends_at_once "a@1, running" a@1.service "${pids[0]}"
        systemctl kill -s STOP a@2.service || fail "systemctl kill -s STOP a@2 failed"
        wait_until "$(scaled 5)" stopped "${pids[1]}" || fail "a@2 is not stopped after systemctl kill -s STOP: $(stat_field "${pids[1]}" 3)"
        ends_at_once "a@2, stopped" a@2.service "${pids[1]}"
    fi

    begin_check "nothing is left in a.slice"
    systemctl stop a.slice || fail "systemctl stop a.slice failed"
    a_slice_empty /sys/fs/cgroup/a.slice
}

# A user's scope, with a quota.
check_user_scope() {
    local pid cg
    begin_check "systemd-run --user --scope: it spins in its scope, held to each quota of the table, set while it runs"
    # systemd-run --scope runs a in its own process, once in the scope.
    systemd-run --user --scope --unit=a-check "$binary" </dev/null >/dev/null 2>&1 &
    pid=$!
    if wait_until "$(scaled 30)" in_scope "$pid"; then
        spinning "a" "$pid"
        cg=$(cpu_cgroup "$pid")
        note "a: $pid, in $cg"
        quotas_set "the scope" a-check.scope "$cg"
        begin_check "systemctl --user stop ends it at once, and nothing is left"
        ends_at_once "the scope" a-check.scope "$pid"
        wait_child "$(scaled 10)" "$pid" >/dev/null
        [ ! -d "$cg" ] || fail "its scope's cgroup is left: $cg"
    else
        fail "a ($pid) is not in a-check.scope under the user's manager within $(scaled 30) s: $(cpu_cgroup "$pid")"
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
}

# The user's units from a home install: two copies, a quota at run time on
# their slice, one stop for both.
check_user_unit() {
    local uid n pid slice fragment pids=()
    uid=$(id -u)
    slice=/sys/fs/cgroup/user.slice/user-$uid.slice/user@$uid.service/a.slice
    begin_check "the user's units from cmake --install --prefix ~/.local, read by the user's manager"
    if ! cp -r "$home_install/." "$HOME/"; then
        fail "cannot copy the home install into $HOME"
        return
    fi
    note "installed: $(home_files | tr '\n' ' ')"
    systemctl --user daemon-reload || fail "systemctl --user daemon-reload failed"
    fragment=$(systemctl --user show -P FragmentPath a@1.service)
    [ "$fragment" = "$HOME/.local/share/systemd/user/a@.service" ] ||
        fail "the user's manager reads a@1 from '$fragment', not from ~/.local/share/systemd/user, where a home install puts it"

    begin_check "systemctl --user start a@1 a@2: each spins in the user's a.slice, locked down"
    if ! step "$(scaled 60)" "systemctl --user start a@1 a@2" systemctl --user start a@1.service a@2.service; then
        fail "systemctl --user start a@1 a@2 failed"
        return
    fi
    for n in 1 2; do
        pid=$(main_pid "a@$n.service") || { fail "a@$n has no main process"; continue; }
        pids+=("$pid")
        runs "a@$n" "$pid" "$HOME/.local/bin/a"
        in_cgroup "a@$n" "$pid" "/user.slice/user-$uid.slice/user@$uid.service/a.slice/a@$n.service"
        unprivileged "a@$n" "$pid"
        note "a@$n: $pid, in $(cpu_cgroup "$pid")"
    done

    exposure_within user a@1.service

    if ((${#pids[@]} == 2)); then
        begin_check "each quota of the table, set at run time on the user's a.slice, holds both copies"
        quotas_set "the user's a.slice" a.slice "$slice"

        begin_check "a timer's systemctl --user stop ends a@2 after its 2 s, the unit inactive, not failed"
        systemd-run --user --quiet --on-active=2 --timer-property=AccuracySec=100ms \
            systemctl --user stop a@2.service || fail "systemd-run --user --on-active=2 failed"
        wait_until "$(scaled 15)" gone "${pids[1]}" || fail "a@2 still runs $(scaled 15) s after its timer was set"
        ended_clean "a@2" a@2.service

        begin_check "systemctl --user stop a.slice ends the other at once, and nothing is left"
        ends_at_once "the user's a.slice" a.slice "${pids[0]}"
    fi
    remove_home_install
    no_unit_known "the user's manager"
    [ ! -d "$slice" ] || fail "the user's a.slice is left: $slice"
}

# packaged_copies: sets running to the main processes of the system's a@1
# and a@2 and the user's a@1, each checked to run the package's a and spin.
running=()
packaged_copies() {
    local n pid
    running=()
    for n in 1 2; do
        pid=$(main_pid "a@$n.service") || { fail "a@$n has no main process"; continue; }
        runs "a@$n" "$pid" /usr/bin/a
        in_cgroup "a@$n" "$pid" "/a.slice/a@$n.service"
        running+=("$pid")
    done
    pid=$(main_pid a@1.service user_ctl) || { fail "the user's a@1 has no main process"; return; }
    runs "the user's a@1" "$pid" /usr/bin/a
    running+=("$pid")
}

# start_copies: the system's a@1 and a@2 and the user's a@1 started, and
# running set to their main processes (packaged_copies).
start_copies() {
    step "$(scaled 60)" "systemctl start a@1 a@2" systemctl start a@1.service a@2.service || fail "systemctl start a@1 a@2 failed"
    step "$(scaled 60)" "the user's systemctl start a@1" systemctl --user -M "$machine_user@" start a@1.service ||
        fail "the user's systemctl --user start a@1 failed"
    packaged_copies
    note "running: ${running[*]}"
}
# restarted WHEN BEFORE...: the copies that run now (packaged_copies) are
# as many as BEFORE's, and each another process.
restarted() {
    local when=$1 i
    shift
    packaged_copies
    note "running after $when: ${running[*]}"
    ((${#running[@]} == $#)) || fail "${#running[@]} copies run after $when, not $#"
    for ((i = 1; i <= $#; i++)); do
        [ "${running[i - 1]:-}" != "${!i}" ] || fail "copy ${!i} was not restarted by $when"
    done
}

# Users whose managers run but never answer, as a removal may meet them:
# each lingering, so that logind keeps its manager with no session, and
# stopped once its bus is up, so that the bus takes a call that the manager
# never answers. The packages' scripts give each user's manager 15 s
# (SYSTEMD_BUS_TIMEOUT), where systemctl's own default is 25 s; the .rpm's
# ask them side by side, the .deb's (deb-systemd-invoke) one after another.
# Two of them: each call of a removal's to them must end within 15 s, where
# systemctl's own would wait 25 s (calls_in_time).
hung_users=(a-hung-1 a-hung-2) hung_pids=()
hang_user_managers() {
    local user uid pid
    for user in "${hung_users[@]}"; do
        id "$user" >/dev/null 2>&1 || useradd --create-home "$user" || { fail "cannot add the user $user"; return 1; }
        uid=$(id -u "$user")
        loginctl enable-linger "$user" || { fail "cannot let $user linger"; return 1; }
        step "$(scaled 60)" "the manager of $user" systemctl start "user@$uid.service" ||
            { fail "cannot start the manager of $user"; return 1; }
        pid=$(main_pid "user@$uid.service") || { fail "the manager of $user has no main process"; return 1; }
        step "$(scaled 60)" "the bus of $user" systemctl --user -M "$user@" show-environment >/dev/null ||
            { fail "the bus of $user does not answer"; return 1; }
        kill -STOP "$pid"
        hung_pids+=("$pid")
    done
    note "the managers of ${hung_users[*]} (${hung_pids[*]}), stopped: they answer nothing"
}
free_user_managers() {
    local user
    ((${#hung_pids[@]})) || return 0
    kill -CONT "${hung_pids[@]}" 2>/dev/null
    for user in "${hung_users[@]}"; do
        loginctl disable-linger "$user" 2>/dev/null
        systemctl stop "user@$(id -u "$user").service" 2>/dev/null
        userdel --remove "$user" 2>/dev/null
    done
    hung_pids=()
}
# The calls to the hung users' managers, each seen every 0.2 s by a watcher
# of the process table: a removal's time is the emulated machine's pace,
# which the host's load sets (CI saw a purge take 36 s on an idle host and
# 50 s on a loaded one), but each call's own life is its bus timeout.
# watch_calls FILE: the watcher, in the background (call_watcher), writing
# "PID TIME" a line for each call it sees; calls_in_time WHAT FILE: it
# ended, and each call lived within 15 s and room for starting up (a call
# of systemctl's own 25 s fails it), seen at least once a manager.
watch_calls() {
    local names="" user re
    for user in "${hung_users[@]}"; do names="$names|$user|$(id -u "$user")"; done
    re="(-M|--machine)[= ](${names#|})@"
    (
        trap - INT TERM HUP EXIT
        local p cmd
        while :; do
            for p in /proc/[0-9]*; do
                cmd=""
                read -r -d '' cmd <"$p/cmdline" 2>/dev/null
                [ "${cmd##*/}" = systemctl ] || continue
                cmd=$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)
                [[ $cmd =~ $re ]] && echo "${p#/proc/} $EPOCHREALTIME"
            done
            sleep 0.2
        done
    ) >"$1" 2>/dev/null &
    call_watcher=$!
}
calls_in_time() {
    local lives
    [ -z "$call_watcher" ] || { kill "$call_watcher" && wait "$call_watcher"; } 2>/dev/null
    call_watcher=""
    lives=$(awk '{ if (!($1 in first)) first[$1] = $2; last[$1] = $2 }
        END { for (p in first) printf "%.1f\n", last[p] - first[p] }' "$2" | sort -n | tr '\n' ' ')
    note "$1: each call to a manager that never answers lived (s): ${lives:-none seen}"
    [ -n "$lives" ] || { fail "$1: no call to a manager that never answers was seen"; return; }
    awk -v limit="$((15 + $(scaled 3)))" '{ for (i = 1; i <= NF; i++) if ($i > limit) exit 1 }' <<<"$lives" ||
        fail "$1: a call to a manager that never answers lived over $((15 + $(scaled 3))) s: $lives"
}

# The .deb: installed, upgraded and purged with copies running; the .rpm's
# scriptlets beside it (machine_case.sh), run on those units as rpm runs
# them.
check_package() {
    local scriptlets pid exe f uid
    uid=$(id -u "$machine_user") scriptlets=$(dirname "$package")
    begin_check "the .deb: its units run its /usr/bin/a, two of the system's copies and one of its user's"
    if ! [[ $package == /*.deb && -f $package ]]; then
        fail "no .deb named: $package"
        return
    fi
    apt "apt-get install $package" install "$package" || { fail "apt-get install $package failed"; return; }
    for f in /usr/lib/systemd/system/a@.service /usr/lib/systemd/user/a@.service; do
        grep -qx 'ExecStart=/usr/bin/a' "$f" || fail "the .deb's $f does not run /usr/bin/a: $(grep ExecStart= "$f")"
    done
    start_copies

    begin_check "installed over itself, the .deb restarts every running copy with its a"
    apt "apt-get install --reinstall $package" install --reinstall "$package" || fail "apt-get install --reinstall failed"
    restarted "the upgrade" "${running[@]}"

    begin_check "the .rpm's scriptlets: its %postun of an upgrade restarts every copy, its %preun of a removal ends them"
    sh "$scriptlets/rpm-postun" 1 || fail "the .rpm's %postun 1 ended with $?"
    restarted "the .rpm's %postun" "${running[@]}"
    hang_user_managers
    watch_calls "$scratch/preun-calls"
    sh "$scriptlets/rpm-preun" 0 || fail "the .rpm's %preun 0 ended with $?"
    calls_in_time "the .rpm's %preun" "$scratch/preun-calls"
    all_gone "a copy" "the .rpm's %preun" "${running[@]}"
    start_copies

    begin_check "apt-get purge with every copy running: no a runs, no unit file is left, no unit is known"
    watch_calls "$scratch/purge-calls"
    apt "apt-get purge a-spinner" purge a-spinner || fail "apt-get purge a-spinner failed"
    calls_in_time "apt-get purge" "$scratch/purge-calls"
    free_user_managers
    all_gone "a copy" "apt-get purge" "${running[@]}"
    for pid in /proc/[0-9]*; do
        exe=$(readlink "$pid/exe" 2>/dev/null) || continue
        case $exe in /usr/bin/a | "/usr/bin/a (deleted)") fail "${pid#/proc/} still runs $exe" ;; esac
    done
    for f in /usr/bin/a /usr/lib/systemd/system/a@.service /usr/lib/systemd/system/a.slice \
        /usr/lib/systemd/user/a@.service /usr/lib/systemd/user/a.slice; do
        [ ! -e "$f" ] || fail "$f is left after apt-get purge"
    done
    no_unit_known "the system's manager"
    no_unit_known "the user's manager" user_ctl
    a_slice_empty /sys/fs/cgroup/a.slice
    a_slice_empty "/sys/fs/cgroup/user.slice/user-$uid.slice/user@$uid.service/a.slice"
}

case $as in
root) check_root ;;
user) check_user_scope ;;
user-unit) check_user_unit ;;
package) check_package ;;
esac
finish "a ran and ended under systemd ($as)"
