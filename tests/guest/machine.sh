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
#   machine.sh why        why the last fetch could not build it, or nothing
# The cache is $A_MACHINE_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/a/machine.
# As root mmdebstrap builds as root; otherwise in a user namespace of the
# user's subordinate ids (its unshare mode, which needs uidmap), in TMPDIR.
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

# fetch: the build in a process of its own, which stops at its first
# failure; where it fails, its last words are kept, for the case's skip.
fetch() {
    current && { echo "the machine: built, in $cache"; return 0; }
    mkdir -p "$cache"
    rm -f "$cache/unbuilt"
    local rc=0
    { bash "$0" build 2>&1 >&3 3>&- | tee "$cache/build.err" >&2 3>&-; } 3>&1 || rc=$?
    if [ "$rc" != 0 ]; then
        # The first error says most (mmdebstrap's last one only that it failed).
        echo "machine.sh fetch ended with status $rc: $({ grep -m1 '^E: ' "$cache/build.err" ||
            grep -v '^ *$' "$cache/build.err" | tail -n 1; } | cut -c1-400)" >"$cache/unbuilt"
    fi
    rm -f "$cache/build.err"
    return "$rc"
}

build() {
    command -v mmdebstrap >/dev/null || { echo "machine.sh: needs mmdebstrap (Debian: apt-get install mmdebstrap)" >&2; return 1; }
    command -v mke2fs >/dev/null || { echo "machine.sh: needs mke2fs (Debian: apt-get install e2fsprogs)" >&2; return 1; }
    local mode=root scratch=$cache work as_owner=()
    mkdir -p "$cache"
    # An ordinary user's build runs in a user namespace whose root is one of
    # the user's subordinate ids (mmdebstrap's unshare mode), which a home
    # of mode 0700 (Debian 13's) bars: its hooks write in TMPDIR, and what
    # they leave is removed in a namespace that maps those ids.
    if [ "$(id -u)" != 0 ]; then
        mode=unshare scratch=${TMPDIR:-/var/tmp} as_owner=(unshare --map-auto --map-root-user --)
    fi
    # What a fetch that was killed left.
    "${as_owner[@]}" rm -rf "$scratch"/a-machine-build."$(id -u)".*
    # A folder that the hooks may write in as that root.
    work=$(mktemp -d "$scratch/a-machine-build.$(id -u).XXXXXX")
    chmod 0777 "$work"
    # shellcheck disable=SC2064 # the folder of this build
    trap "${as_owner[*]} rm -rf '$work'" EXIT
    debian_sources "$suite" >"$work/sources.list"
    printf '%s\n' "$setup" >"$work/setup"
    # The kernel, the initramfs and the image of the root, made in the
    # namespace, where the root's files are its root's: from a copy that
    # leaves out what mmdebstrap mounts there (/proc, /sys, /dev). Room in
    # the image for podman's images and containers beside the root's 0.5 GB;
    # not apt's downloads and lists, which mmdebstrap removes only later.
    # Nor what it puts there to start no service while it installs, and
    # also removes only later: its policy-rc.d, which would have every
    # package's scripts start and stop nothing in the machine, and its
    # stand-in start-stop-daemon.
    # shellcheck disable=SC2016 # the hook's own variables
    printf '%s\n' '#!/bin/sh' 'set -e' "tree='$work/tree'" 'mkdir "$tree"' \
        'tar -C "$1" --one-file-system --numeric-owner --exclude=./var/cache/apt/archives/*.deb \
            --exclude=./var/lib/apt/lists/*_* --exclude="./dev/*" -cf - . | tar -C "$tree" --numeric-owner -xpf -' \
        'rm -f "$tree/usr/sbin/policy-rc.d"' \
        '[ ! -e "$tree/usr/sbin/start-stop-daemon.REAL" ] || mv "$tree/usr/sbin/start-stop-daemon.REAL" "$tree/usr/sbin/start-stop-daemon"' \
        "cp \"\$tree\"/boot/vmlinuz-* '$work/vmlinuz' && cp \"\$tree\"/boot/initrd.img-* '$work/initrd.img'" \
        "chmod 0644 '$work/vmlinuz' '$work/initrd.img'" \
        "$(command -v mke2fs) -q -t ext4 -d \"\$tree\" -L a-machine '$work/root.img' 3G >/dev/null" \
        'rm -rf "$tree"' >"$work/image"
    chmod 0755 "$work/setup" "$work/image"
    echo "the machine: building Debian $suite with ${packages[*]}"
    # The root itself is mmdebstrap's, in TMPDIR, and goes as it ends.
    mmdebstrap --quiet --mode="$mode" --format=null --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" \
        --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' --customize-hook="$work/setup" \
        --customize-hook="$work/image" "$suite" /dev/null - <"$work/sources.list"
    mv "$work/vmlinuz" "$work/initrd.img" "$work/root.img" "$cache/"
    stamp >"$cache/stamp"
    echo "the machine: built, in $cache ($(du -sh "$cache/root.img" | cut -f1) of root)"
}

case ${1:-} in
fetch) fetch ;;
build) build ;;
path) if current; then echo "$cache"; fi ;;
why) if ! current; then cat "$cache/unbuilt" 2>/dev/null || :; fi ;;
*)
    echo "usage: $0 fetch | path | why" >&2
    exit 2
    ;;
esac
