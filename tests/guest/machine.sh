#!/usr/bin/env bash
# The machine that the cgroup v2 cases boot: Debian 13 as its users run it,
# with systemd on the unified cgroup hierarchy alone, podman with crun, and
# an ordinary user whose user manager, started at boot (linger), has the cpu
# controller delegated, as systemd does for every user. mmdebstrap builds it
# from this machine's Debian mirrors into a cache outside the clone: Debian's
# kernel and the initramfs its packages make, and an ext4 image of the root,
# which each boot uses as a snapshot, so that it stays as built. It is built
# again when what it holds changes (this script, its package list) or once
# it is a week old. At boot it runs /opt/a/run from the second disk that the
# case gives it (machine_case.sh), its output on the second serial port
# (the first is the kernel's console), and powers off.
#   machine.sh fetch      builds it where the cache lacks it or holds it stale
#   machine.sh path       the cache folder, where it is built and current; or nothing
# The cache is $A_MACHINE_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/a/machine.
# As root mmdebstrap builds as root; otherwise in a user namespace of the
# user's subordinate ids (its unshare mode, which needs uidmap).
set -euo pipefail
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/../harness/lib.sh"
cache=${A_MACHINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/a/machine}
suite=trixie
packages=(systemd-sysv linux-image-amd64 podman crun catatonit uidmap dbus-user-session nftables procps gawk)
user=a-user # uid 1000 there
PATH=$PATH:/usr/sbin:/sbin

stamp() { { printf '%s\n' "$suite" "${packages[@]}"; cat "$0"; } | sha256sum | cut -d' ' -f1; }
current() {
    local f
    for f in stamp vmlinuz initrd.img root.img; do [ -f "$cache/$f" ] || return 1; done
    [ "$(cat "$cache/stamp")" = "$(stamp)" ] && [ -z "$(find "$cache/stamp" -mtime +7)" ]
}

# The machine's own set-up, which mmdebstrap runs with its root as $1.
# shellcheck disable=SC2016 # expanded there, by mmdebstrap's hook
setup='#!/bin/sh
set -e
chroot "$1" useradd --create-home --uid 1000 --shell /bin/bash '"$user"'
mkdir -p "$1/var/lib/systemd/linger" && touch "$1/var/lib/systemd/linger/'"$user"'"
echo a-machine >"$1/etc/hostname"
echo "/dev/vda / ext4 rw 0 1" >"$1/etc/fstab"
printf "%s\n" "#!/bin/sh" "exec >/dev/ttyS1 2>&1" \
    "mkdir -p /opt/a && mount -o ro /dev/vdb /opt/a && bash /opt/a/run || echo \"a-run: /opt/a/run from /dev/vdb did not run\"" \
    "systemctl poweroff" >"$1/usr/local/sbin/a-run"
chmod 0755 "$1/usr/local/sbin/a-run"
printf "%s\n" "[Unit]" "Description=the case'"'"'s checks, from /dev/vdb" \
    "After=multi-user.target user@1000.service" "Wants=user@1000.service" \
    "[Service]" "Type=oneshot" "ExecStart=/usr/local/sbin/a-run" \
    "[Install]" "WantedBy=multi-user.target" >"$1/etc/systemd/system/a-run.service"
chroot "$1" systemctl enable a-run.service
chroot "$1" systemctl set-default multi-user.target
chroot "$1" systemctl mask serial-getty@ttyS0.service serial-getty@ttyS1.service
'

fetch() {
    current && { echo "the machine: built, in $cache"; return 0; }
    command -v mmdebstrap >/dev/null || { echo "machine.sh: needs mmdebstrap (Debian: apt-get install mmdebstrap)" >&2; return 1; }
    command -v mke2fs >/dev/null || { echo "machine.sh: needs mke2fs (Debian: apt-get install e2fsprogs)" >&2; return 1; }
    local mode=root as_root=() scratch=$cache work
    mkdir -p "$cache"
    if [ "$(id -u)" != 0 ]; then
        # The root's files belong to the user's subordinate ids: read and
        # removed as their root, in a namespace of the same map. Those ids
        # must reach the build's folder, which a home of mode 0700 (Debian
        # 13's) would bar: it lies in TMPDIR.
        mode=unshare as_root=(unshare --map-auto --map-root-user --) scratch=${TMPDIR:-/var/tmp}
    fi
    # What a fetch that was killed left.
    "${as_root[@]}" rm -rf "$scratch"/a-machine-build."$(id -u)".*
    work=$(mktemp -d "$scratch/a-machine-build.$(id -u).XXXXXX")
    chmod 0755 "$work"
    # shellcheck disable=SC2064 # the folder of this build
    trap "${as_root[*]} rm -rf '$work'" EXIT
    debian_sources "$suite" >"$work/sources.list"
    printf '%s\n' "$setup" >"$work/setup" && chmod 0755 "$work/setup"
    echo "the machine: building Debian $suite with ${packages[*]}"
    mmdebstrap --quiet --mode="$mode" --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" \
        --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' --customize-hook="$work/setup" \
        "$suite" "$work/root" - <"$work/sources.list"
    # Room for podman's images and containers beside the root's 0.5 GB.
    # shellcheck disable=SC2016 # the arguments of that shell
    "${as_root[@]}" sh -c 'cp "$1"/boot/vmlinuz-* "$2/vmlinuz" && cp "$1"/boot/initrd.img-* "$2/initrd.img" &&
        chmod 0644 "$2/vmlinuz" "$2/initrd.img" && mke2fs -q -t ext4 -d "$1" -L a-machine "$2/root.img" 3G' \
        sh "$work/root" "$work"
    mv "$work/vmlinuz" "$work/initrd.img" "$work/root.img" "$cache/"
    "${as_root[@]}" rm -rf "$work"
    stamp >"$cache/stamp"
    echo "the machine: built, in $cache ($(du -sh "$cache/root.img" | cut -f1) of root)"
}

case ${1:-} in
fetch) fetch ;;
path) if current; then echo "$cache"; fi ;;
*)
    echo "usage: $0 fetch | path" >&2
    exit 2
    ;;
esac
