#!/usr/bin/env bash
# Checks the systemd units that cmake --install put in DIR: systemd-analyze
# verify finds nothing to say of them (their ExecStart= names the installed
# a, which it must find), and the template's exposure, as systemd-analyze
# security rates it offline, is within the limit below, which the cgroup v2
# machine's check also holds the running units to.
#   units.sh check DIR    DIR: the installed lib/systemd/system
#   units.sh limit        the exposure limit, in tenths, as --threshold takes it
set -euo pipefail
# 0.2 of systemd's 10: the lowest it rates a@.service, which runs in the
# host's root (RootDirectory= would need a's own root) and is given the
# real-time clock's device to read by ProtectClock=.
exposure_limit=2

check() {
    local dir=$1 out
    command -v systemd-analyze >/dev/null || { echo "units.sh: needs systemd-analyze (Debian: apt-get install systemd)" >&2; return 1; }
    # Without --man=no it runs man for each Documentation= entry.
    out=$(systemd-analyze verify --man=no "$dir/a@.service" "$dir/a.slice" 2>&1) ||
        { echo "units.sh: systemd-analyze verify: $out"; return 1; }
    [ -z "$out" ] || { echo "units.sh: systemd-analyze verify says: $out"; return 1; }
    if ! out=$(systemd-analyze security --offline=yes --threshold="$exposure_limit" "$dir/a@.service" 2>&1); then
        echo "units.sh: the exposure of a@.service is above $exposure_limit tenths:"
        grep -E '✗|Overall' <<<"$out"
        return 1
    fi
    echo "units.sh: $dir: verified; $(grep -o 'Overall exposure level.*' <<<"$out")"
}

case ${1:-} in
check) check "${2:?usage: units.sh check DIR}" ;;
limit) echo "$exposure_limit" ;;
*) echo "usage: units.sh check DIR | limit" >&2; exit 2 ;;
esac
