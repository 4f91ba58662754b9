# What every guest case shares: the accelerator, the boot and its boot
# again, and the reading of the guest's results. Sourced after
# tests/harness/lib.sh, by kernel_case.sh and machine_case.sh.
# shellcheck shell=bash
# shellcheck disable=SC2154 # qemu (its path) and scratch (its scratch folder) are the sourcing script's
# shellcheck disable=SC2034 # accel_why and the guest_ results are the sourcing script's to read

# A guest's results are TAP, as the host's scripts print theirs: a plan
# ("1..N") as its checks begin, then "ok N - NAME" or "not ok N - NAME: WHY"
# for each. The guest gives its checks all they need: "# SKIP" is a
# failure there.

# The kernel command line of every guest's boot, which each case adds its
# own to. no_timer_check: on a loaded host the emulated machine can be too
# slow for the boot's check of the IO-APIC timer, which then panics ("IO-APIC
# + timer doesn't work!", seen in the machine's boots on two processors).
boot_append="console=ttyS0 panic=-1 quiet no_timer_check"

# skip_unless_guests_wanted: a run may leave the guests out, the emulated
# boots that are most of the test command's time (A_TEST_GUESTS=off, as
# docs/testing.md says): their cases then skip at once, saying so.
skip_unless_guests_wanted() {
    [ "${A_TEST_GUESTS:-on}" = off ] || return 0
    skip guests-off "the guests are left out (A_TEST_GUESTS=off)"
}

# choose_accel KERNEL: sets accel (qemu's -accel option) and accel_why.
# KVM where a probe boot of KERNEL with no init (it panics and powers off
# in a second or two) ends by itself within a few seconds under it; else
# software emulation. A /dev/kvm that opens can still hang every guest
# (seen here: all its time in the host's kernel, nothing on the console):
# only a boot tells. The answer is cached per machine and host kernel. The
# probe's console is kept in the case's scratch folder, which goes with it.
accel=() accel_why=""
choose_accel() {
    local kernel=$1 dir file probe rc=0 start limit
    limit=$(scaled 10)
    dir=${XDG_CACHE_HOME:-$HOME/.cache}/a/accel
    file=$dir/$({ cat /etc/machine-id 2>/dev/null; uname -r; } | sha256sum | cut -c1-16)
    if [ ! -s "$file" ]; then
        mkdir -p "$dir"
        if [ ! -e /dev/kvm ]; then
            echo "tcg there is no /dev/kvm" >"$file.$$"
        elif [ ! -r /dev/kvm ] || [ ! -w /dev/kvm ]; then
            echo "tcg /dev/kvm is not open to $(id -un) ($(stat -c '%A %U:%G' /dev/kvm))" >"$file.$$"
        else
            probe=$scratch/accel-probe.log
            start=$SECONDS
            timeout -k 2 "$limit" "$qemu" -accel kvm -nodefaults -no-user-config -machine q35 -m 128 -display none \
                -serial "file:$probe" -no-reboot -kernel "$kernel" -append "console=ttyS0 panic=-1" \
                >/dev/null 2>"$probe.err" || rc=$?
            if [ "$rc" = 0 ] && grep -q 'Kernel panic' "$probe"; then
                echo "kvm a probe boot under KVM panicked and powered off, as it should, in $((SECONDS - start)) s" >"$file.$$"
            elif [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
                echo "tcg a probe boot under KVM did not end within $limit s" >"$file.$$"
            else
                echo "tcg a probe boot under KVM ended with $rc: $(grep -v warning "$probe.err" | tail -n 1)" >"$file.$$"
            fi
            rm -f "$probe" "$probe.err"
        fi
        mv "$file.$$" "$file"
    fi
    local answer why
    read -r answer why <"$file"
    accel=(-accel "$answer") accel_why="$answer: $why (cached in $file)"
}

# boot_guest WHAT LIMIT PORTS QEMU_ARG...: boots the guest under qemu,
# within LIMIT seconds, with the kernel's console on the first serial port
# and, where PORTS is 2, the results on the second (else on the console
# too). Sets guest_console and guest_results (files, their lines ended by
# LF) and guest_rc (qemu's status; 124 where it did not power off in time);
# fails, saying so, where no time is left to boot at all.
# A guest whose kernel panicked before its results were all given, and not
# for its init's own end, met the emulator's fault (seen under load:
# "Fatal exception in interrupt"), not a's: it boots again, at most twice,
# and says so on a RETRIED line, which the test command's last step lists.
# A fault of a, or of the checks, fails every boot alike.
boot_guest() {
    local what=$1 limit=$2 ports=$3 boot left end=$((SECONDS + $2)) serial f
    shift 3
    for boot in 1 2 3; do
        guest_console=$scratch/console-$boot.log guest_results=$scratch/results-$boot.log
        serial=(-serial "file:$guest_console")
        [ "$ports" = 1 ] && guest_results=$guest_console || serial+=(-serial "file:$guest_results")
        left=$((end - SECONDS))
        if [ "$left" -lt "$(scaled 10)" ]; then
            fail "$what: boot $boot has no time left of the $limit s its boots have"
            return 1
        fi
        guest_rc=0
        step "$left" "$what: boot $boot" "$qemu" "${accel[@]}" -nodefaults -no-user-config -machine q35 \
            -display none -no-reboot "${serial[@]}" "$@" || guest_rc=$?
        # The serial ports end their lines with CR LF.
        for f in "$guest_console" "$guest_results"; do
            [ -f "$f" ] && tr -d '\r' <"$f" >"$f.txt" && mv "$f.txt" "$f"
        done
        if [ "$boot" = 3 ] || ! grep -q 'Kernel panic' "$guest_console" ||
            grep -q 'Attempted to kill init' "$guest_console" || results_complete "$guest_results"; then
            return 0
        fi
        echo "RETRIED: $what: boot $boot: the guest's kernel panicked ($(panic_line)); booting again"
        console_tail
    done
}
console_tail() { echo "  the console's last lines:" && tail -n 15 "$guest_console" | sed 's/^/    /'; }
panic_line() { grep -m1 -o 'Kernel panic.*' "$guest_console"; }

# results_plan LOG: the number its plan names, or nothing; results_given
# LOG: how many results it holds.
results_plan() { sed -n 's/^1\.\.\([0-9][0-9]*\)$/\1/p' "$1" 2>/dev/null | head -n 1; }
results_given() { grep -cE '^(not )?ok [0-9]+ - ' "$1"; }
# results_complete LOG: LOG holds a plan and as many results.
results_complete() {
    local plan
    plan=$(results_plan "$1")
    [ -n "$plan" ] && [ "$(results_given "$1")" = "$plan" ]
}

# guest_verdicts WHAT [NAME...]: the results of the last boot, shown, and a
# failure for each that did not pass (with its reason), and those of
# guest_complete.
guest_verdicts() {
    local what=$1 line
    grep -E '^(1\.\.[0-9]+$|(not )?ok [0-9]+ - |#)' "$guest_results" | sed 's/^/  /'
    while IFS= read -r line; do
        case $line in
        "not ok "*) fail "$what: ${line#not ok * - }" ;;
        *" # SKIP"*) fail "$what: ${line#ok * - } (a skip, where the guest gives all it needs)" ;;
        esac
    done < <(grep -E '^(not )?ok [0-9]+ - ' "$guest_results")
    guest_complete "$@"
}
# guest_complete WHAT [NAME...]: a failure for each NAME that has no result
# in the last boot, and for a plan not met.
guest_complete() {
    local what=$1 name plan given
    shift
    plan=$(results_plan "$guest_results")
    if [ -z "$plan" ]; then
        fail "$what: the guest's checks did not begin (no plan)"
        return
    fi
    for name in "$@"; do
        grep -qE "^(not )?ok [0-9]+ - $name(: | # |$)" "$guest_results" || fail "$what: $name gave no result"
    done
    given=$(results_given "$guest_results")
    [ "$given" = "$plan" ] || fail "$what: $given of the $plan results the plan names"
}

# guest_boot_ended WHAT LIMIT: fails where the last boot did not power off
# by itself.
guest_boot_ended() {
    if [ "$guest_rc" = 124 ] || [ "$guest_rc" = 137 ]; then
        fail "$1: no power-off within $2 s"
        console_tail
    elif [ "$guest_rc" != 0 ]; then
        fail "$1: qemu ended with $guest_rc"
    fi
    if grep -q 'Kernel panic' "$guest_console"; then
        fail "$1: the guest's kernel panicked: $(panic_line)"
        console_tail
    fi
}
