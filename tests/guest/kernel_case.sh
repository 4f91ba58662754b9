#!/usr/bin/env bash
# a on a real kernel: boots one of the kernels that kernels.sh fetched under
# qemu-system-x86_64 (software emulation), with -smp 2 and again with nosmp,
# from an initramfs that holds the suite's static init and a alone. Fails on
# any verdict but pass, a missing verdict, or a boot that does not reach its
# end and power off within its time limit.
#   kernel_case.sh --kernel NAME --init GUEST_INIT --a A [--qemu PATH]
# Exits 77 (skipped) where qemu, cpio or the kernel cannot be had.
set -u
here=$(dirname "$0")
# shellcheck source=tests/harness/lib.sh
. "$here/../harness/lib.sh"

kernel="" init="" a="" qemu=qemu-system-x86_64
while (($#)); do
    case $1 in
    --kernel) kernel=$2 ;;
    --init) init=$2 ;;
    --a) a=$2 ;;
    --qemu) qemu=$2 ;;
    *) echo "kernel_case.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
done
boot_limit=240 # seconds: boot, checks and power-off, under emulation on a loaded machine
case_limit=500 # seconds for every boot together, under the case's CTest limit (540)

command -v "$qemu" >/dev/null || { echo "SKIPPED: no $qemu (Debian: apt-get install qemu-system-x86)"; exit "$SKIP"; }
command -v cpio >/dev/null || { echo "SKIPPED: no cpio to make the initramfs with (Debian: apt-get install cpio)"; exit "$SKIP"; }
vmlinuz=$(bash "$here/kernels.sh" path "$kernel")
[ -n "$vmlinuz" ] || { echo "SKIPPED: kernel $kernel is not fetched: run bash tests/guest/kernels.sh fetch (Debian's packages, 20 to 100 MB each)"; exit "$SKIP"; }

# The guest's init names its own checks.
mapfile -t checks < <("$init" --list)
((${#checks[@]})) || { echo "FAIL: $init --list names no check"; exit 1; }

work=$(mktemp -d -t "a-test-$$.XXXXXX") # named for this run, so that a later one removes it if this one is killed
qemu_pid=""
# shellcheck disable=SC2317 # run by the traps
cleanup() { [ -z "$qemu_pid" ] || kill -KILL "$qemu_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mkdir "$work/root"
cp "$init" "$work/root/init"
cp "$a" "$work/root/a"
(cd "$work/root" && printf 'init\na\n' | cpio -o -H newc --quiet) >"$work/initrd" ||
    { echo "FAIL: cannot make the initramfs"; exit 1; }

failures=0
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
        limit=$((case_limit - SECONDS < boot_limit ? case_limit - SECONDS : boot_limit))
        if [ "$limit" -lt 10 ]; then
            echo "FAIL: $cpus: boot $boot has no time left within the case's $case_limit s"
            failures=$((failures + 1))
            continue 2
        fi
        timeout -k 5 "$limit" "$qemu" -nodefaults -no-user-config -machine q35 -m 256 "${smp[@]}" \
            -display none -serial "file:$log" -no-reboot -kernel "$vmlinuz" -initrd "$work/initrd" -append "$append" &
        qemu_pid=$!
        rc=0
        wait "$qemu_pid" || rc=$?
        qemu_pid=""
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
        echo "FAIL: $cpus: no power-off within $limit s; the console's last lines:"
        tail -n 5 "$log" | sed 's/^/    /'
        failures=$((failures + 1))
        continue
    fi
    [ "$rc" = 0 ] || { echo "FAIL: $cpus: qemu ended with $rc"; failures=$((failures + 1)); }
    for c in "${checks[@]}"; do
        grep -qx "verdict $c pass" "$log" || { echo "FAIL: $cpus: $c did not pass"; failures=$((failures + 1)); }
    done
    grep -q '^verdicts done' "$log" || { echo "FAIL: $cpus: the checks did not reach their end"; failures=$((failures + 1)); }
    if grep -qE 'Kernel panic|^verdict [a-z-]+ fail' "$log"; then
        grep -E 'Kernel panic|^verdict [a-z-]+ fail' "$log" | sed 's/^/  FAIL: /'
        grep -q 'Kernel panic' "$log" && { echo "  the console's last lines:"; tail -n 15 "$log" | sed 's/^/    /'; }
        failures=$((failures + 1))
    fi
    echo "  ended after $((SECONDS - start)) s"
done
[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "every check passed on $kernel"
