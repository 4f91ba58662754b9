#!/usr/bin/env bash
# a on a real kernel: boots one of the kernels that kernels.sh fetched under
# qemu-system-x86_64 (software emulation), with -smp 2 and again with nosmp,
# from an initramfs that holds the suite's static init and a alone. The
# kernel is taken out of its vmlinuz first and booted by its PVH entry: the
# host unpacks it in a fraction of the seconds that emulating its own
# decompressor takes, in every boot. Fails on
# any verdict but pass, a missing verdict, or a boot that does not reach its
# end and power off within its time limit.
#   kernel_case.sh --kernel NAME --init GUEST_INIT --programs LIST [--qemu PATH]
# a is the one LIST names (a build's tests/programs), or A_TEST_PROGRAMS.
# Exits 77 (skipped) where qemu, cpio or the kernel cannot be had.
set -u
here=$(dirname "$0")
# shellcheck source=tests/harness/lib.sh
. "$here/../harness/lib.sh"

kernel="" init="" programs="" qemu=qemu-system-x86_64
options kernel init programs qemu -- "$@"
a=$(program a "$programs") || exit 1
boot_limit=240 # seconds: boot, checks and power-off, under emulation on a loaded machine
# Every boot together ends 20 s before the case's deadline, which leaves the
# time to say why; run by hand, with none, each boot has its own limit alone.
boots_end=$((${A_TEST_DEADLINE:-0} - 20))

command -v "$qemu" >/dev/null || { echo "SKIPPED: no $qemu (Debian: apt-get install qemu-system-x86)"; exit "$SKIP"; }
command -v cpio >/dev/null || { echo "SKIPPED: no cpio to make the initramfs with (Debian: apt-get install cpio)"; exit "$SKIP"; }
vmlinuz=$(bash "$here/kernels.sh" path "$kernel")
[ -n "$vmlinuz" ] || { echo "SKIPPED: kernel $kernel is not fetched: run bash tests/guest/kernels.sh fetch (Debian's packages, 20 to 100 MB each)"; exit "$SKIP"; }

# The guest's init names its own checks.
mapfile -t checks < <("$init" --list)
((${#checks[@]})) || { echo "FAIL: $init --list names no check"; exit 1; }

work=$(mktemp -d -t "a-test-$$.XXXXXX") # named for this run, so that a later one removes it if this one is killed
# shellcheck disable=SC2317 # run by the traps
cleanup() { end_step; rm -rf "$work"; }
trap 'cleanup; end_watchdog' EXIT
on_signals
deadline # a last resort: each boot has its own limit before boots_end

mkdir "$work/root"
cp "$init" "$work/root/init"
cp "$a" "$work/root/a"
(cd "$work/root" && printf 'init\na\n' | cpio -o -H newc --quiet) >"$work/initrd" ||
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
    { echo "SKIPPED: no ${unpack[0]} to unpack $kernel with (Debian: apt-get install $package)"; exit "$SKIP"; }
tail -c +$((payload + 1)) "$vmlinuz" | head -c $(($(le32 "$vmlinuz" $((0x24c))) - 4)) | "${unpack[@]}" >"$work/vmlinux" ||
    { echo "FAIL: cannot unpack $vmlinuz with ${unpack[*]}"; exit 1; }

for cpus in smp2 nosmp; do
    # no_timer_check: on a loaded host the emulated machine can be too slow
    # for the boot's check of the IO-APIC timer, which then panics.
    smp=(-smp 2) append="console=ttyS0 panic=-1 quiet no_timer_check"
    [ "$cpus" = nosmp ] && smp=(-smp 1) append="$append nosmp"
    echo "== $kernel ($(basename "$(readlink -f "$(dirname "$vmlinuz")")")), $cpus"
    start=$SECONDS
    # A kernel that panics before the init has said its first line, and not
    # for the init's own end, has not run a yet: that is the emulated boot,
    # seen at times under load ("Fatal exception in interrupt" at 1.4 s), so
    # it boots again, at most twice. A fault of the init or of a fails
    # every boot alike.
    for boot in 1 2 3; do
        log=$work/$cpus-$boot.log
        limit=$boot_limit
        [ -z "${A_TEST_DEADLINE:-}" ] || limit=$((boots_end - SECONDS < boot_limit ? boots_end - SECONDS : boot_limit))
        if [ "$limit" -lt 10 ]; then
            fail "$cpus: boot $boot has no time left within the case's deadline, $A_TEST_DEADLINE s"
            continue 2
        fi
        rc=0
        step "$limit" "$cpus: boot $boot" "$qemu" -nodefaults -no-user-config -machine q35 -m 256 "${smp[@]}" \
            -display none -serial "file:$log" -no-reboot -kernel "$work/vmlinux" -initrd "$work/initrd" \
            -append "$append" || rc=$?
        # The serial console ends its lines with CR LF.
        tr -d '\r' <"$log" >"$log.txt" && log=$log.txt
        if grep -q -e '^verdicts of a on' -e 'Attempted to kill init' "$log" || ! grep -q 'Kernel panic' "$log" ||
            [ "$boot" = 3 ]; then
            break
        fi
        echo "  boot $boot panicked before the init started a; booting again. The console's last lines:"
        tail -n 15 "$log" | sed 's/^/    /'
    done
    grep -E '^verdict' "$log" | sed 's/^/  /'
    if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
        fail "$cpus: no power-off within $limit s; the console's last lines:"
        tail -n 5 "$log" | sed 's/^/    /'
        continue
    fi
    [ "$rc" = 0 ] || fail "$cpus: qemu ended with $rc"
    for c in "${checks[@]}"; do
        grep -qx "verdict $c pass" "$log" || fail "$cpus: $c did not pass"
    done
    grep -q '^verdicts done' "$log" || fail "$cpus: the checks did not reach their end"
    if grep -qE 'Kernel panic|^verdict [a-z-]+ fail' "$log"; then
        grep -E 'Kernel panic|^verdict [a-z-]+ fail' "$log" | sed 's/^/  FAIL: /'
        grep -q 'Kernel panic' "$log" && { echo "  the console's last lines:"; tail -n 15 "$log" | sed 's/^/    /'; }
        fail "$cpus: a verdict failed, or the kernel panicked"
    fi
    echo "  ended after $((SECONDS - start)) s"
done
finish "every check passed on $kernel"
