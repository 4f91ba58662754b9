#!/bin/bash
# Run at boot by the machine (machine.sh) from the disk the case made
# (machine_case.sh), mounted at /opt/a: each check that the disk's list
# names, one after the other, in one boot. "as root" runs the container
# check as root; "as its user" as the machine's ordinary user, through its
# user manager, as a login would have it; "systemd as root" and "systemd as
# its user" run a under systemd (systemd_check.sh), "the user unit" the
# user's units from a home install, and "the .deb under systemd" the
# packages' .deb there. On the second serial port, which
# no getty or console shares: the plan, then each check's own lines,
# indented, and its result (boot.sh reads them).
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

n=0
for name in "${checks[@]}"; do
    n=$((n + 1))
    # An equal share of the time that is left to each check still to run.
    share=$(($(time_left 0) / (${#checks[@]} - n + 1)))
    begin_check "$name"
    run_check "$name" "$share" 2>&1 </dev/null | sed 's/^/    /'
    rc=${PIPESTATUS[0]}
    case $rc in
    0) ;;
    "$SKIP") cannot_check within "$name: the check could not check all of it here" ;;
    *) fail "the check ended with status $rc" ;;
    esac
done
end_check
