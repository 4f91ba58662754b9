#!/usr/bin/env bash
# Checks the systemd units that cmake --install put in DIR, the system's or
# a user's: systemd-analyze verify finds nothing to say of them (their
# ExecStart= names the installed a, which it must find), and the template's
# exposure, as systemd-analyze security rates it offline, is within that
# manager's limit below, which the cgroup v2 machine's check also holds the
# running units to.
#   units.sh check system|user DIR    DIR: the installed units' folder
#   units.sh limit system|user        the exposure limit, in tenths, as --threshold takes it
set -euo pipefail
usage="usage: units.sh check system|user DIR | limit system|user"

# limit MANAGER: in tenths of systemd's 10. The system's, 0.2: the lowest
# it rates a@.service, which runs in the host's root (RootDirectory= would
# need a's own root) and is given the real-time clock's device to read by
# ProtectClock=. A user's, 0.8: the same, and what a user's manager cannot
# take away (its units see the home folders, and it attaches no IP filter),
# and 0.4 that systemd-analyze gives any unit without User= or
# DynamicUser=, though under a user's manager it runs as that user.
limit() {
    case $1 in
    system) echo 2 ;;
    user) echo 8 ;;
    *) echo "$usage" >&2; return 2 ;;
    esac
}

check() {
    local manager=$1 dir=$2 out flags=() runtime="" threshold
    threshold=$(limit "$manager")
    command -v systemd-analyze >/dev/null || { echo "units.sh: needs systemd-analyze (Debian: apt-get install systemd)" >&2; return 1; }
    if [ "$manager" = user ]; then
        # A user's offline analysis still asks for a runtime folder.
        runtime=$(mktemp -d)
        # shellcheck disable=SC2064 # this call's folder
        trap "rm -rf '$runtime'" RETURN
        flags=(--user)
    fi
    # Without --man=no it runs man for each Documentation= entry.
    out=$(XDG_RUNTIME_DIR=${runtime:-${XDG_RUNTIME_DIR:-}} systemd-analyze verify "${flags[@]}" --man=no \
        "$dir/a@.service" "$dir/a.slice" 2>&1) ||
        { echo "units.sh: systemd-analyze verify: $out"; return 1; }
    [ -z "$out" ] || { echo "units.sh: systemd-analyze verify says: $out"; return 1; }
    if ! out=$(XDG_RUNTIME_DIR=${runtime:-${XDG_RUNTIME_DIR:-}} systemd-analyze security "${flags[@]}" --offline=yes \
        --threshold="$threshold" "$dir/a@.service" 2>&1); then
        echo "units.sh: the exposure of the $manager's a@.service is above $threshold tenths:"
        grep -E '✗|Overall' <<<"$out"
        return 1
    fi
    echo "units.sh: $dir: verified, the $manager's; $(grep -o 'Overall exposure level.*' <<<"$out")"
}

case ${1:-} in
check) check "${2:?$usage}" "${3:?$usage}" ;;
limit) limit "${2:?$usage}" ;;
*) echo "$usage" >&2; exit 2 ;;
esac
