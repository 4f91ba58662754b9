#!/bin/bash
# Run at boot by the machine (machine.sh) from the disk the case made
# (machine_case.sh), mounted at /opt/a: the container check as the case's
# user, root or the machine's ordinary user (through its user manager, as a
# login would have it), its lines on the second serial port, which no getty
# or console shares, then "verdict pass",
# "verdict skip: WHY" or "verdict fail: WHY", and "verdicts done".
exec >/dev/ttyS1 2>&1
dir=/opt/a
read -r who <"$dir/who"
read -r deadline <"$dir/deadline"
mapfile -t options <"$dir/options"
echo "machine: Linux $(uname -r), $(stat -fc %T /sys/fs/cgroup), controllers: $(cat /sys/fs/cgroup/cgroup.controllers)"
rc=0
case $who in
root)
    env -C /tmp A_TEST_DEADLINE="$deadline" bash "$dir/src/tests/container/check.sh" "${options[@]}" || rc=$?
    ;;
user)
    uid=$(id -u a-user)
    echo "its user manager's controllers: $(cat "/sys/fs/cgroup/user.slice/user-$uid.slice/user@$uid.service/cgroup.controllers")"
    runuser -u a-user -- env -C /tmp XDG_RUNTIME_DIR="/run/user/$uid" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" A_TEST_DEADLINE="$deadline" \
        bash "$dir/src/tests/container/check.sh" "${options[@]}" || rc=$?
    ;;
*) echo "no such user: $who"; rc=2 ;;
esac
case $rc in
0) echo "verdict pass" ;;
77) echo "verdict skip: the check could not check all of it here" ;;
*) echo "verdict fail: the check ended with status $rc" ;;
esac
echo "verdicts done"
