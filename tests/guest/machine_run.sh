#!/bin/bash
# Run at boot by the machine (machine.sh) from the disk the case made
# (machine_case.sh), mounted at /opt/a: each check that the disk's list
# names, in one boot, root's and the user's side by side (lane). "as root"
# runs the container check as root; "as its user" as the machine's ordinary
# user, through its user manager, as a login would have it; "systemd as
# root" and "systemd as its user" run a under systemd (systemd_check.sh),
# "the user unit" the user's units from a home install, and "the .deb under
# systemd" the packages' .deb there. On the second serial port, which no
# getty or console shares: the plan, then each check's own lines, indented,
# and its result (boot.sh reads them).
exec >/dev/ttyS1 2>&1
dir=/opt/a
# shellcheck source=tests/harness/lib.sh
. "$dir/src/tests/harness/lib.sh"
mapfile -t checks <"$dir/checks"
read -r deadline <"$dir/deadline"
deadline_at "$deadline"
read -r time_scale <"$dir/time_scale"
uid=$(id -u a-user)
echo "# machine: Linux $(uname -r), $(stat -fc %T /sys/fs/cgroup), controllers: $(cat /sys/fs/cgroup/cgroup.controllers)"
echo "# its user manager's controllers: $(cat "/sys/fs/cgroup/user.slice/user-$uid.slice/user@$uid.service/cgroup.controllers")"
plan "${#checks[@]}"

# as_user COMMAND...: COMMAND as the machine's ordinary user, through its
# user manager, as a login would have it.
as_user() {
    runuser -u a-user -- env XDG_RUNTIME_DIR="/run/user/$uid" DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" \
        "$@"
}
# run_check NAME DEADLINE: the check's command, within DEADLINE seconds.
run_check() {
    local common=(env -C /tmp A_TEST_DEADLINE="$2" A_TEST_TIME_SCALE="$time_scale")
    local systemd=(bash "$dir/src/tests/guest/systemd_check.sh" "$dir/options")
    case $1 in
    "as root") "${common[@]}" bash "$dir/src/tests/container/check.sh" "$dir/options" ;;
    "as its user") as_user "${common[@]}" bash "$dir/src/tests/container/check.sh" "$dir/options" ;;
    "systemd as root") "${common[@]}" "${systemd[@]}" root ;;
    "systemd as its user") as_user "${common[@]}" "${systemd[@]}" user ;;
    "the user unit") as_user "${common[@]}" "${systemd[@]}" user-unit ;;
    "the .deb under systemd") "${common[@]}" "${systemd[@]}" package "$dir/a-spinner.deb" ;;
    *) echo "no such check: $1"; return 2 ;;
    esac
}

# lane CHECK: root or user, whose checks run one after the other, the two
# side by side. They share no podman store, manager or slice; each check
# keeps at most one of the machine's two processors busy, and a quota's
# window beside the other's is judged by the same rule as beside any load.
lane() {
    case $1 in
    "as its user" | "systemd as its user" | "the user unit") echo user ;;
    *) echo root ;;
    esac
}
out=$(mktemp -d)
# run_lane LANE: its checks in the list's order, each within an equal share
# of the time left to the lane's checks still to run; each one's lines and
# status in files named for its place in the list.
run_lane() {
    local i left=0
    for i in "${!checks[@]}"; do [ "$(lane "${checks[i]}")" != "$1" ] || left=$((left + 1)); done
    for i in "${!checks[@]}"; do
        [ "$(lane "${checks[i]}")" = "$1" ] || continue
        run_check "${checks[i]}" "$(($(time_left 0) / left))" >"$out/$i.log" 2>&1 </dev/null
        echo "$?" >"$out/$i.rc"
        left=$((left - 1))
    done
}
run_lane root &
run_lane user &
wait
# Each check's lines and result, in the list's order.
for i in "${!checks[@]}"; do
    begin_check "${checks[i]}"
    sed 's/^/    /' "$out/$i.log" 2>/dev/null
    rc=$(cat "$out/$i.rc" 2>/dev/null) || rc=""
    case $rc in
    0) ;;
    "$SKIP") cannot_check within "${checks[i]}: the check could not check all of it here" ;;
    "") fail "the check gave no status" ;;
    *) fail "the check ended with status $rc" ;;
    esac
    # A status lost on its way here must not hide what the check's own
    # lines say.
    [ "$rc" != 0 ] || ! grep -q '^not ok ' "$out/$i.log" || fail "its own lines say not ok, but it ended with 0"
done
end_check
