#!/usr/bin/env bash
# a on a real kernel: boots one of the kernels that kernels.sh fetched under
# qemu-system-x86_64 (software emulation), with -smp 2 and again with nosmp,
# from an initramfs that holds the suite's static init and a alone. The
# kernel is taken out of its vmlinuz first and booted by its PVH entry: the
# host unpacks it in a fraction of the seconds that emulating its own
# decompressor takes, in every boot. Fails on
# any result but ok, a missing one, or a boot that does not reach its end
# and power off within its time limit (boot.sh).
#   kernel_case.sh OPTIONS-FILE NAME
# NAME is the kernel's (5.10-amd64, 6.12-rt-amd64, ...); the file gives the
# guest's init, qemu and the programs' list, whose a it boots (or
# A_TEST_PROGRAMS's).
# Exits 77 (skipped) where qemu, cpio or the kernel cannot be had.
set -u
here=$(dirname "$0")
# shellcheck source=tests/harness/lib.sh
. "$here/../harness/lib.sh"
# shellcheck source=tests/guest/boot.sh
. "$here/boot.sh"

init="" programs="" qemu=""
read_options "${1:?usage: kernel_case.sh OPTIONS-FILE NAME}" init programs qemu
kernel=${2:?usage: kernel_case.sh OPTIONS-FILE NAME}
skip_unless_guests_wanted
a=$(program a "$programs") || exit 1

command -v "$qemu" >/dev/null || skip no-tool "no $qemu (Debian: apt-get install qemu-system-x86)"
command -v cpio >/dev/null || skip no-tool "no cpio to make the initramfs with (Debian: apt-get install cpio)"
vmlinuz=$(bash "$here/kernels.sh" path "$kernel")
if [ -z "$vmlinuz" ]; then
    why=$(bash "$here/kernels.sh" why "$kernel")
    [ -z "$why" ] || skip no-guest "kernel $kernel could not be fetched: $why"
    skip no-guest "kernel $kernel is not fetched: run bash tests/guest/kernels.sh fetch (Debian's packages, 20 to 100 MB each)"
fi

# The guest's init names its own checks.
mapfile -t checks < <("$init" --list)
((${#checks[@]})) || { echo "FAIL: $init --list names no check"; exit 1; }

case_scratch : # its deadline a last resort: each boot has its own limit before boots_end

mkdir "$scratch/root"
cp "$init" "$scratch/root/init"
cp "$a" "$scratch/root/a"
(cd "$scratch/root" && printf 'init\na\n' | cpio -o -H newc --quiet) >"$scratch/initrd" ||
    { echo "FAIL: cannot make the initramfs"; exit 1; }

# The compressed kernel lies where the boot protocol's header says
# (payload_offset from the protected-mode code, which follows the setup
# sectors; payload_length), in the format its first bytes name. Its last
# four bytes are the kernel's size, which the decompressors take for
# trailing garbage.
le32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
setup_sects=$(od -An -tu1 -j $((0x1f1)) -N1 "$vmlinuz" | tr -d ' ')
[ "$setup_sects" != 0 ] || setup_sects=4
payload=$(((setup_sects + 1) * 512 + $(le32 "$vmlinuz" $((0x248)))))
case $(od -An -tx1 -j "$payload" -N4 "$vmlinuz" | tr -d ' ') in
fd377a58) unpack=(xz -dc) package=xz-utils ;;
28b52ffd) unpack=(zstd -dcq) package=zstd ;;
02214c18) unpack=(lz4 -dcq) package=lz4 ;;
1f8b08*) unpack=(gzip -dc) package=gzip ;;
*) echo "FAIL: $vmlinuz: its payload is in no format this case unpacks (xz, zstd, lz4, gzip)"; exit 1 ;;
esac
command -v "${unpack[0]}" >/dev/null ||
    skip no-tool "no ${unpack[0]} to unpack $kernel with (Debian: apt-get install $package)"
tail -c +$((payload + 1)) "$vmlinuz" | head -c $(($(le32 "$vmlinuz" $((0x24c))) - 4)) | "${unpack[@]}" >"$scratch/vmlinux" ||
    { echo "FAIL: cannot unpack $vmlinuz with ${unpack[*]}"; exit 1; }

# The boots end 20 s before the case's deadline, which leaves the time to
# say why: the first has half of that time, the second what is left. Run
# by hand, with no deadline, 240 s each.
boots_end=$(scaled 480)
[ -z "$deadline_end" ] || boots_end=$((SECONDS + $(time_left 20)))
choose_accel "$scratch/vmlinux"
echo "accelerator: $accel_why"
for cpus in smp2 nosmp; do
    smp=(-smp 2) append=$boot_append
    [ "$cpus" = nosmp ] && smp=(-smp 1) append="$append nosmp"
    echo "== $kernel ($(basename "$(readlink -f "$(dirname "$vmlinuz")")")), $cpus"
    start=$SECONDS
    limit=$((boots_end - SECONDS))
    [ "$cpus" = nosmp ] || limit=$((limit / 2))
    boot_guest "$cpus" "$limit" 1 -m 256 "${smp[@]}" -kernel "$scratch/vmlinux" -initrd "$scratch/initrd" \
        -append "$append" || continue
    guest_verdicts "$cpus" "${checks[@]}"
    guest_boot_ended "$cpus" "$limit"
    echo "  ended after $((SECONDS - start)) s"
done
finish "every check passed on $kernel"
