#!/usr/bin/env bash
# What users load a processor with to watch a CPU limit, side by side in
# one run: for each quota of the table (tests/harness/quotas), a under that
# quota; stress-ng's --cpu-load at that percentage, without a quota and
# under the same quota; and a shell loop under it. Each runs in a cgroup of
# its own, all four at once; every second, the share of a processor each
# group used (from its processes' schedstat). It prints, per quota and load,
# the mean share, its spread (the standard deviation of the seconds), the
# time to settle (the first second from which every second stays within a
# tenth of the target, or 0.004 of a processor where that is more: the
# quota, or stress-ng's own percentage without one), and the system calls
# a second (strace -c over 2 s, after the
# window); and draws each second's share less its target into an SVG
# (gnuplot), a panel a quota on its own scale, so that loads within a
# hundredth of a processor of each other still stand apart, with the
# machine, the date and what each line is on the picture itself.
# A benchmark, not a test: its figures go in docs/quota.md.
#   bench/quota.sh A [SECONDS] [SVG]    as root; A is the a to run
# Needs root (the cgroups), stress-ng, strace and gnuplot (Debian:
# apt-get install stress-ng strace gnuplot-nox). SECONDS: 10 unless given;
# SVG: bench/quota.svg unless given. Everything it starts and every cgroup
# it makes ends with it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/harness/lib.sh
. "$here/../tests/harness/lib.sh"
usage="usage: bench/quota.sh A [SECONDS] [SVG]"
binary=${1:?$usage} seconds=${2:-10} svg=${3:-$here/quota.svg}
[ -x "$binary" ] || { echo "bench/quota.sh: $binary is not an executable a" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "bench/quota.sh: SECONDS takes a whole number from 1 up, not $seconds" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "bench/quota.sh: needs root, to make the cgroups the loads run in" >&2; exit 2; }
for tool in stress-ng strace gnuplot; do
    command -v "$tool" >/dev/null ||
        { echo "bench/quota.sh: needs $tool (Debian: apt-get install stress-ng strace gnuplot-nox)" >&2; exit 2; }
done
loads=("a" "stress-ng, no quota" "stress-ng" "shell loop")
((${#loads[@]} + 1 <= $(nproc))) ||
    echo "bench/quota.sh: $(nproc) processors for ${#loads[@]} loads and the sampler: they will compete" >&2

# The cgroups, in cgroup v1's cpu controller or the unified hierarchy.
if [ -f /sys/fs/cgroup/cpu/cpu.cfs_period_us ]; then root=/sys/fs/cgroup/cpu v1=true; else root=/sys/fs/cgroup v1=false; fi
work=$(mktemp -d)
groups=() pids=()
# shellcheck disable=SC2317 # run by the trap
cleanup() {
    local g
    ((${#pids[@]})) && { kill -KILL "${pids[@]}" 2>/dev/null; wait "${pids[@]}" 2>/dev/null; }
    for g in "${groups[@]}"; do
        while read -r p; do kill -KILL "$p" 2>/dev/null; done <"$g/cgroup.procs" 2>/dev/null
        for _ in 1 2 3 4 5; do rmdir "$g" 2>/dev/null && break; sleep 0.2; done
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# group NAME MILLIS: a cgroup with a quota of MILLIS thousandths of a
# processor (none for 0), its path printed.
group() {
    local g=$root/a-bench-$$-$1 quota=max
    [ "$2" = 0 ] || quota=$(($2 * 100))
    mkdir "$g"
    if $v1; then
        echo 100000 >"$g/cpu.cfs_period_us"
        if [ "$quota" = max ]; then echo -1 >"$g/cpu.cfs_quota_us"; else echo "$quota" >"$g/cpu.cfs_quota_us"; fi
    else
        echo "$quota 100000" >"$g/cpu.max"
    fi
    echo "$g"
}
# start GROUP COMMAND...: COMMAND in GROUP, from its first instruction.
start() {
    local g=$1
    shift
    sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$g" "$@" </dev/null >/dev/null 2>&1 &
    pids+=($!)
}
# used_ns GROUP: the processor time its processes have had, in ns.
used_ns() {
    local p total=0 t
    while read -r p; do
        read -r t _ <"/proc/$p/schedstat" 2>/dev/null || continue
        total=$((total + t))
    done <"$1/cgroup.procs"
    echo "$total"
}
# syscalls GROUP: the system calls a second its processes make (strace -c, 2 s).
syscalls() {
    local args=() p
    while read -r p; do args+=(-p "$p"); done <"$1/cgroup.procs"
    timeout -s INT 2 strace -c -f -o "$work/strace" "${args[@]}" >/dev/null 2>&1 || :
    awk '$NF == "total" { n = ($4 ~ /^[0-9]+$/) ? $4 : $3 } END { printf "%d", (n + 0) / 2 }' "$work/strace"
}

# Where and when: what the picture and the table say of the machine.
if $v1; then cgroups="cgroup v1"; else cgroups="cgroup v2"; fi
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
machine="Linux $(uname -r | cut -d- -f1), $(nproc) processors (${model:-x86-64}), $cgroups, $(date -u +%Y-%m-%d); stress-ng $(stress-ng --version | awk '{ print $3 }')"
echo "# $machine"
printf '| quota | load | mean share | spread | settled after | system calls a second |\n|---|---|---|---|---|---|\n'
plots=()
for m in $(quotas); do
    percent=$(as_percent "$m")
    names=(a free stress shell) gs=()
    for n in "${names[@]}"; do
        if [ "$n" = free ]; then gs+=("$(group "$m-$n" 0)"); else gs+=("$(group "$m-$n" "$m")"); fi
        groups+=("${gs[-1]}")
    done
    start "${gs[0]}" "$binary"
    start "${gs[1]}" stress-ng --cpu 1 --cpu-load "${percent%\%}" --timeout $((seconds + 5)) --quiet
    start "${gs[2]}" stress-ng --cpu 1 --cpu-load "${percent%\%}" --timeout $((seconds + 5)) --quiet
    start "${gs[3]}" sh -c 'while :; do :; done'
    sleep 0.2
    # One column a second: the second, then each load's share.
    declare -a before=()
    for i in "${!gs[@]}"; do before[i]=$(used_ns "${gs[i]}"); done
    t0=$(date +%s%N)
    : >"$work/$m.dat"
    for ((s = 1; s <= seconds; s++)); do
        sleep 1
        t=$(date +%s%N) line="$s"
        for i in "${!gs[@]}"; do
            now=$(used_ns "${gs[i]}")
            line="$line $(awk -v a="${before[i]}" -v b="$now" -v t="$((t - t0))" 'BEGIN { printf "%.4f", (b - a) / t }')"
            before[i]=$now
        done
        t0=$t
        echo "$line" >>"$work/$m.dat"
    done
    for i in "${!gs[@]}"; do
        target=$(as_cpus "$m")
        calls=$(syscalls "${gs[i]}")
        awk -v col=$((i + 2)) -v target="$target" -v q="$percent" -v load="${loads[i]}" -v calls="$calls" '
            { x[NR] = $col; sum += $col }
            END {
                mean = sum / NR
                for (k = 1; k <= NR; k++) var += (x[k] - mean) ^ 2
                settled = NR + 1
                band = target / 10 > 0.004 ? target / 10 : 0.004
                for (k = NR; k >= 1 && x[k] >= target - band && x[k] <= target + band; k--) settled = k
                printf "| %s | %s | %.3f | %.3f | %s | %s |\n", q, load, mean, sqrt(var / NR),
                    settled <= NR ? (settled - 1) " s" : "not within " NR " s", calls
            }' "$work/$m.dat"
    done
    kill -KILL "${pids[@]}" 2>/dev/null; wait "${pids[@]}" 2>/dev/null || :
    pids=()
    plots+=("$m")
done

# Each second's share less its target, one panel a quota, each on its own
# scale; one key for all four, below them.
what="Each second, the share of a processor each load used, less its target"
{
    echo "set terminal svg size 960,800 dynamic font 'sans,11'"
    echo "set output '$work/plot.svg'"
    printf '%s\n' "set multiplot layout 2,2 title \"$what\\n$machine\" font ',12' margins 0.09,0.98,0.17,0.88 spacing 0.09,0.13"
    echo "set xlabel 'second'; set ylabel 'share less target (processors)'; set xtics 1; set grid; set format y '%+.3f'"
    echo "set key at screen 0.5,0.05 center center horizontal maxrows 2 width 2 font ',10'"
    for m in "${plots[@]}"; do
        q=$(as_cpus "$m")
        echo "set title 'quota $(as_percent "$m"): the target is $q of a processor'"
        echo "plot 0 with lines dashtype 2 lc 'black' title 'the target', \\"
        echo "  '$work/$m.dat' using 1:(\$2 - $q) with linespoints lw 2 pt 7 lc rgb '#006d2c' title 'a, under the quota', \\"
        echo "  '' using 1:(\$3 - $q) with linespoints pt 4 lc rgb '#2166ac' title 'stress-ng --cpu-load at the quota''s percentage, no quota', \\"
        echo "  '' using 1:(\$4 - $q) with linespoints pt 8 lc rgb '#d95f02' title 'stress-ng --cpu-load at it, under the quota', \\"
        echo "  '' using 1:(\$5 - $q) with linespoints pt 1 lc rgb '#7b3294' title 'shell loop (while :; do :; done), under the quota'"
        echo "unset key"
    done
    echo "unset multiplot"
} >"$work/plot.gp"
gnuplot "$work/plot.gp"
# gnuplot names every picture "Gnuplot": the picture's title and
# description say what it is instead.
sed -e "s|<title>Gnuplot</title>|<title>a under a CPU quota, beside stress-ng and a shell loop: $machine</title>|" \
    -e "s|<desc>.*</desc>|<desc>$what, a panel a quota; its key names each load.</desc>|" "$work/plot.svg" >"$svg"
echo "drawn: $svg"
