#!/usr/bin/env bash
# The boot of the cgroup v2 machine, as every current distribution runs it:
# the machine that machine.sh builds (Debian 13, systemd on the unified
# hierarchy alone, podman), booted under qemu once for all of its checks,
# which it runs, root's and the user's side by side (machine_run.sh): the
# container check as root, and as its ordinary user (rootless, through the
# user manager, to which systemd delegates the cpu controller); a under
# systemd as root and as that user (systemd_check.sh), the user's units as
# this build's cmake --install puts them under that user's home; or, where
# the options name a .deb (package), that .deb under systemd alone:
# installed there with copies running, installed over itself, the
# scriptlets of the .rpm beside it run on its units, and purged. Their
# results come back on the second serial port (boot.sh), and go to the
# options' machine_results, where each check's own case (machine_result.sh)
# reads its own; this case passes where the machine booted, gave every
# result and powered off. Its skip is every check's.
#   machine_case.sh OPTIONS-FILE CHECK...
# The file's are check.sh's, qemu, the build and its configuration to
# install from, package and machine_results; the machine uses its own
# podman whatever tool says. Skips where qemu, mke2fs or the built machine
# is missing.
set -u
here=$(dirname "$0")
# shellcheck source=tests/container/lib.sh
. "$here/../container/lib.sh"
# shellcheck source=tests/guest/boot.sh
. "$here/boot.sh"

check_options "${1:-}"
qemu="" build="" config="" package="" machine_results=""
read_options "$1" qemu build config package machine_results
# The machine's checks, each the name of its result (machine_run.sh).
machine_checks=("${@:2}")
((${#machine_checks[@]})) || { echo "usage: machine_case.sh OPTIONS-FILE CHECK..." >&2; exit 2; }
# No earlier boot's results stand for this one's.
rm -f "$machine_results"
skip_record=$machine_results
skip_unless_guests_wanted
binary=$(program a "$programs") || exit 1
PATH=$PATH:/usr/sbin:/sbin

command -v "$qemu" >/dev/null || skip no-tool "no $qemu (Debian: apt-get install qemu-system-x86)"
command -v mke2fs >/dev/null || skip no-tool "no mke2fs to make the case's disk with (Debian: apt-get install e2fsprogs)"
machine=$(bash "$here/machine.sh" path)
if [ -z "$machine" ]; then
    why=$(bash "$here/machine.sh" why)
    [ -z "$why" ] || skip no-guest "the cgroup v2 machine could not be built: $why"
    skip no-guest "the cgroup v2 machine is not built: run bash tests/guest/machine.sh fetch (mmdebstrap, from Debian's packages)"
fi

case_scratch :

# The case's disk: a, the hold and a_observe, the check's scripts and the
# files it reads, and what the machine's run script reads.
disk=$scratch/disk
mkdir -p "$disk/bin" "$disk/src/tests/harness" "$disk/src/tests/guest" "$disk/src/cmake" "$disk/src/packaging"
if ! { cp "$binary" "$disk/bin/a" && cp "$hold" "$disk/bin/a_hold" && cp "$observe" "$disk/bin/a_observe" &&
    cp -r "$source/tests/container" "$disk/src/tests/" && cp "$source/tests/harness/lib.sh" "$source/tests/harness/skip-keys" "$source/tests/harness/quotas" "$disk/src/tests/harness/" &&
    cp "$source/cmake/image.sh" "$disk/src/cmake/" && cp "$source/Containerfile" "$source/deployment.yaml" "$disk/src/" &&
    cp "$source/a@.service" "$source/a.slice" "$disk/src/" && cp "$source/packaging/units.sh" "$disk/src/packaging/" &&
    cp "$here/systemd_check.sh" "$disk/src/tests/guest/" && cp "$here/machine_run.sh" "$disk/run"; }; then
    echo "FAIL: cannot gather the case's files"
    exit 1
fi
# The .deb, where one is named.
if [ -n "$package" ]; then
    [[ $package == /*.deb && -f $package ]] ||
        { echo "FAIL: A_TEST_PACKAGE must name a .deb by its absolute path: $package"; exit 1; }
    cp "$package" "$disk/a-spinner.deb" || { echo "FAIL: cannot copy $package"; exit 1; }
    echo "the .deb: $package"
    # The .rpm's scriptlets, which the machine runs on the .deb's units.
    rpm_file=$(echo "${package%/*}"/*.rpm)
    [ -f "$rpm_file" ] || { echo "FAIL: no .rpm beside $package, as the packages target makes it"; exit 1; }
    command -v rpm >/dev/null || { echo "FAIL: no rpm to read the .rpm's scriptlets with (Debian: apt-get install rpm)"; exit 1; }
    for scriptlet in preun postun; do
        rpm -qp --qf "%{${scriptlet^^}}" "$rpm_file" >"$disk/rpm-$scriptlet" 2>/dev/null ||
            { echo "FAIL: cannot read the %$scriptlet of $rpm_file"; exit 1; }
    done
fi
# The machine's user's own install, from this build, as the README has it
# (cmake --install --prefix ~/.local): what the user's check puts in that
# user's home.
home_install=$disk/home-install
if [ -z "$package" ]; then
    if ! env -u XDG_DATA_HOME HOME=/home/a-user DESTDIR="$home_install" \
        cmake --install "$build" --config "$config" --prefix /home/a-user/.local >"$scratch/install.log" 2>&1; then
        echo "FAIL: cmake --install of $build under the machine's user's home: $(tail -n 3 "$scratch/install.log")"
        exit 1
    fi
    [ -d "$home_install/home/a-user" ] ||
        { echo "FAIL: cmake --install of $build installed nothing: its install rules are off (A_INSTALL)"; exit 1; }
fi
echo "a=/opt/a/bin/a" >"$disk/bin/programs"
printf '%s\n' "${machine_checks[@]}" >"$disk/checks"
# The options of the scripts there, as the build's are for the host's; the
# manifest's table of quotas is the host's to play (check.sh).
{
    options_with "$1" programs=/opt/a/bin/programs source=/opt/a/src hold=/opt/a/bin/a_hold observe=/opt/a/bin/a_observe \
        tool=/usr/bin/podman binary=/opt/a/bin/a containerfile=/opt/a/src/Containerfile manifest_quotas=off
    echo home_install=/opt/a/home-install/home/a-user
} >"$disk/options"
# The boot, the checks and the power-off end 20 s before the case's
# deadline, to say why; the checks have what the boot and the power-off
# leave of it (two minutes, on a loaded machine), shared among them. Run by
# hand, with no deadline, 900 s.
boot_limit=$(scaled 900)
[ -z "$deadline_end" ] || boot_limit=$(time_left 20)
echo $((boot_limit - $(scaled 120))) >"$disk/deadline"
echo "$time_scale" >"$disk/time_scale"
chmod -R a+rX "$disk"
mke2fs -q -t ext4 -d "$disk" -L a-case "$scratch/disk.img" 64M >/dev/null || { echo "FAIL: cannot make the case's disk"; exit 1; }

echo "== the machine's checks, on Debian 13 with cgroup v2 alone (the machine in $machine): ${machine_checks[*]}"
choose_accel "$machine/vmlinuz"
echo "accelerator: $accel_why"
start=$SECONDS
# The root image as a snapshot: what the boot writes goes with qemu.
if boot_guest "the machine" "$boot_limit" 2 -m 2048 -smp 2 \
    -kernel "$machine/vmlinuz" -initrd "$machine/initrd.img" \
    -drive "file=$machine/root.img,format=raw,if=virtio,snapshot=on" \
    -drive "file=$scratch/disk.img,format=raw,if=virtio,readonly=on" \
    -append "$boot_append root=/dev/vda rw cgroup_no_v1=all systemd.unified_cgroup_hierarchy=1"; then
    # Each check's lines and result, for its own case.
    cp "$guest_results" "$machine_results" || fail "cannot keep the results in $machine_results"
    grep -E '^(1\.\.[0-9]+$|(not )?ok [0-9]+ - |#)' "$guest_results" | sed 's/^/  /'
    guest_complete "the machine" "${machine_checks[@]}"
    guest_boot_ended "the machine" "$boot_limit"
fi
echo "  ended after $((SECONDS - start)) s"
finish "the machine booted, gave each check's result (its cases judge them) and powered off"
