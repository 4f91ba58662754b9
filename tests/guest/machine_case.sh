#!/usr/bin/env bash
# The container check on cgroup v2, as every current distribution runs it:
# the machine that machine.sh builds (Debian 13, systemd on the unified
# hierarchy alone, podman), booted under qemu, runs check.sh as the case's
# user, root or its ordinary user (rootless, through the user manager, to
# which systemd delegates the cpu controller), with the CPU quotas checked.
# Its lines come back on the console, and the case passes on the verdict
# "pass" alone: the machine gives the check all it needs.
#   machine_case.sh --user root|user --qemu PATH CHECK-OPTIONS...
# CHECK-OPTIONS are check.sh's; the machine uses its own podman whatever
# --tool says. Skips where qemu, mke2fs or the built machine is missing.
set -u
here=$(dirname "$0")
# shellcheck source=tests/container/lib.sh
. "$here/../container/lib.sh"

case_user="" qemu=qemu-system-x86_64
while [ "${1:-}" = --user ] || [ "${1:-}" = --qemu ]; do
    (($# >= 2)) || { echo "usage: $0 --user root|user --qemu PATH CHECK-OPTIONS..." >&2; exit 2; }
    if [ "$1" = --user ]; then case_user=$2; else qemu=$2; fi
    shift 2
done
case $case_user in root | user) ;; *) echo "usage: $0 --user root|user --qemu PATH CHECK-OPTIONS..." >&2; exit 2 ;; esac
check_options "$@"
binary=$(program a "$programs") || exit 1
PATH=$PATH:/usr/sbin:/sbin

command -v "$qemu" >/dev/null || { echo "SKIPPED: no $qemu (Debian: apt-get install qemu-system-x86)"; exit "$SKIP"; }
command -v mke2fs >/dev/null || { echo "SKIPPED: no mke2fs to make the case's disk with (Debian: apt-get install e2fsprogs)"; exit "$SKIP"; }
machine=$(bash "$here/machine.sh" path)
[ -n "$machine" ] || { echo "SKIPPED: the cgroup v2 machine is not built: run bash tests/guest/machine.sh fetch (mmdebstrap, from Debian's packages)"; exit "$SKIP"; }

work=$(mktemp -d -t "a-test-$$.XXXXXX") # named for this run, so that a later one removes it if this one is killed
# shellcheck disable=SC2317 # run by the traps
cleanup() { end_step; rm -rf "$work"; }
trap 'cleanup; end_watchdog' EXIT
on_signals
deadline

# The case's disk: a, the hold and a_observe, the check's scripts and the
# files it reads, and what the machine's run script reads.
disk=$work/disk
mkdir -p "$disk/bin" "$disk/src/tests/harness" "$disk/src/cmake"
if ! { cp "$binary" "$disk/bin/a" && cp "$hold" "$disk/bin/a_hold" && cp "$observe" "$disk/bin/a_observe" &&
    cp -r "$source/tests/container" "$disk/src/tests/" && cp "$source/tests/harness/lib.sh" "$disk/src/tests/harness/" &&
    cp "$source/cmake/image.sh" "$disk/src/cmake/" && cp "$source/Containerfile" "$source/deployment.yaml" "$disk/src/" &&
    cp "$here/machine_run.sh" "$disk/run"; }; then
    echo "FAIL: cannot gather the case's files"
    exit 1
fi
echo "a=/opt/a/bin/a" >"$disk/bin/programs"
echo "$case_user" >"$disk/who"
printf '%s\n' --tool /usr/bin/podman --programs /opt/a/bin/programs --source /opt/a/src --version "$version" \
    --description "$description" --epoch "$epoch" --hold /opt/a/bin/a_hold --observe /opt/a/bin/a_observe >"$disk/options"
# The machine's boot and power-off within the case's deadline, and the
# check's own within what that leaves.
boot_end=$(child_deadline)
boot_end=${boot_end:-900}
echo $((boot_end > 240 ? boot_end - 120 : 120)) >"$disk/deadline"
chmod -R a+rX "$disk"
mke2fs -q -t ext4 -d "$disk" -L a-case "$work/disk.img" 64M >/dev/null || { echo "FAIL: cannot make the case's disk"; exit 1; }

echo "== the container check as $case_user, on Debian 13 with cgroup v2 alone (the machine in $machine)"
start=$SECONDS
console=$work/console.log log=$work/check.log
console_tail() { echo "  the console's last lines:" && tail -n 15 "$console.txt" | sed 's/^/    /'; }
# The emulated machine's kernel panics at times under load ("Fatal
# exception in interrupt"), as the Kernel cases' do: that boot says so, and
# the machine boots again, at most twice. The check's own faults fail
# every boot alike.
for boot in 1 2 3; do
    rc=0
    limit=$((boot_end - (SECONDS - start)))
    [ "$limit" -ge 60 ] || { fail "boot $boot has no time left within $boot_end s"; break; }
    # The root image as a snapshot: what the boot writes goes with qemu.
    # The kernel's console on the first serial port, the check's on the
    # second.
    step "$limit" "the machine's boot $boot, check and power-off" "$qemu" -nodefaults -no-user-config -machine q35 \
        -m 2048 -smp 2 -display none -serial "file:$console" -serial "file:$log" -no-reboot \
        -kernel "$machine/vmlinuz" -initrd "$machine/initrd.img" \
        -drive "file=$machine/root.img,format=raw,if=virtio,snapshot=on" \
        -drive "file=$work/disk.img,format=raw,if=virtio,readonly=on" \
        -append "console=ttyS0 root=/dev/vda rw panic=-1 quiet cgroup_no_v1=all systemd.unified_cgroup_hierarchy=1" || rc=$?
    # The serial ports end their lines with CR LF.
    tr -d '\r' <"$log" >"$log.txt" && tr -d '\r' <"$console" >"$console.txt"
    sed 's/^/  /' "$log.txt"
    if grep -q 'Kernel panic' "$console.txt" && ! grep -q '^verdicts done' "$log.txt" && [ "$boot" -lt 3 ]; then
        echo "  boot $boot: the machine's kernel panicked; booting again"
        console_tail
        continue
    fi
    break
done
if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    fail "no power-off within the case's time"
    console_tail
elif [ "$rc" != 0 ]; then
    fail "qemu ended with $rc"
elif ! grep -qx 'verdict pass' "$log.txt"; then
    fail "$(grep -m1 '^verdict' "$log.txt" || echo "no verdict")"
    console_tail
fi
echo "  ended after $((SECONDS - start)) s"
finish "the container check passed as $case_user on cgroup v2"
