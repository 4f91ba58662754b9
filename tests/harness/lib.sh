# Shell helpers of the suite's scripts and of .ci/readme: sourced, not run.
# shellcheck shell=bash
# shellcheck disable=SC2034 # doing and the rest are the sourcing scripts' too

# The exit status that CTest counts as a skip (SKIP_RETURN_CODE, which
# tests/CMakeLists.txt's a_skip_status sets: the same).
# shellcheck disable=SC2034 # for the scripts that source this
SKIP=77
# The keys a skip may say, one a line, with what each means.
skip_keys=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/skip-keys
# skip KEY WHY: the case skips, saying KEY (one of skip_keys') and WHY; in
# the file skip_record names too, where it names one (the machine's boot,
# whose skip is each of its checks').
skip_record=""
skip() {
    awk -v key="$1" '/^[^#]/ && $1 == key { found = 1 } END { exit !found }' "$skip_keys" ||
        { echo "FAIL: no such skip key: $1 (not in $skip_keys)"; exit 1; }
    echo "SKIPPED: $1: $2"
    [ -z "$skip_record" ] || echo "SKIPPED: $1: $2" >"$skip_record"
    exit "$SKIP"
}

# ---- What a case makes, and how it ends: every script's, here alone.
# The rule for a run's scratch is the C++ support's (support.h): named
# a-test-RUN.*, RUN the hold's PID where a hold started the script
# (A_TEST_HELD_RUN: a held script's own PIDs are its namespace's alone),
# else the script's own; removed as the case ends, or by the next run's
# sweep (a_hold --sweep, or a runner's first scratch folder) once RUN is
# gone. What a container tool makes is named for the run too (the
# container library's remove_run and remove_stale_runs).

# new_scratch folder|file: a new scratch folder or file in TMPDIR, named for
# this run; its path.
new_scratch() {
    local run=${A_TEST_HELD_RUN:-$$}
    case $1 in
    folder) mktemp -d -t "a-test-$run.XXXXXX" ;;
    file) mktemp -t "a-test-$run.XXXXXX" ;;
    *) echo "new_scratch: folder or file, not $1" >&2; return 2 ;;
    esac
}

# case_scratch CLEANUP: how every script case makes its scratch and ends.
# scratch: a new scratch folder. However the script ends (an exit, a
# failure, or SIGINT, SIGTERM or SIGHUP, which on_signals turns into an exit
# that says what was under way; the deadline sends SIGTERM), clean_up runs
# once, then the watchdog ends. Its deadline starts here. CLEANUP: the
# script's function for what it made beyond its scratch (containers,
# images, units, the processes it started), or : for nothing; clean_up
# removes the scratch last (kept where A_TEST_KEEP_SCRATCH is set, to look
# at).
scratch="" case_cleanup=: cleaned_up=false
case_scratch() {
    case_cleanup=${1:?case_scratch CLEANUP: a function, or : for nothing}
    scratch=$(new_scratch folder) || { echo "FAIL: cannot make a scratch folder"; exit 1; }
    trap 'clean_up; end_watchdog' EXIT
    on_signals
    deadline
}
# clean_up: at once, as a check that what the case made is gone needs it;
# again at the exit, it does nothing. The step under way ends first.
clean_up() {
    $cleaned_up && return 0
    cleaned_up=true
    end_step
    "$case_cleanup"
    [ -z "$scratch" ] || [ -n "${A_TEST_KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
}

# The multiplier of every limit and deadline, for a slow machine: the
# build's A_TEST_TIME_SCALE, which CTest hands each case (and which scales
# the case's CTest limit and deadline alike). scaled SECONDS: SECONDS
# under it.
time_scale=${A_TEST_TIME_SCALE:-1}
scaled() { echo $(($1 * time_scale)); }

# stat_field PID N: field N of /proc/PID/stat from 3 on, numbered as in
# proc(5) (3 the state, 6 the session, 22 the start time), as the check
# library reads it (a_observe, which $observe names). Nothing where the
# process is gone.
stat_field() { "${observe:?stat_field asks a_observe, which \$observe names}" stat "$1" "$2" 2>/dev/null || :; }

# program NAME LIST: the path of NAME among the programs under test, from
# LIST (a build's tests/programs), or from the list that A_TEST_PROGRAMS
# names instead, as the C++ cases take them; fails, saying why, without one.
program() {
    local list=${A_TEST_PROGRAMS:-$2} path
    [[ $list == /* ]] || { echo "$(basename "$0"): A_TEST_PROGRAMS must be an absolute path: $list" >&2; return 1; }
    path=$(sed -n "s/^$1=//p" "$list" 2>/dev/null)
    [[ $path == /* ]] || { echo "$(basename "$0"): $list names no $1" >&2; return 1; }
    echo "$path"
}

# debian_sources SUITE: sources.list lines for SUITE from this machine's own
# Debian mirrors, archive and security, whichever suite they serve it:
# those of its apt sources whose origin is Debian. Fails, saying what it
# needs, where there is none.
debian_sources() {
    local suite=$1 keyring=/usr/share/keyrings/debian-archive-keyring.gpg lines uri origin label
    command -v apt-get >/dev/null || { echo "needs apt (Debian or a derivative), for Debian's packages" >&2; return 1; }
    [ -f "$keyring" ] || { echo "needs $keyring (Debian: apt-get install debian-archive-keyring)" >&2; return 1; }
    # shellcheck disable=SC2016 # apt's own placeholders
    lines=$(apt-get indextargets --format '$(REPO_URI) $(ORIGIN) $(LABEL)' 2>/dev/null | sort -u |
        while read -r uri origin label; do
            [ "$origin" = Debian ] || continue
            case $label in
            Debian) echo "deb [signed-by=$keyring] $uri $suite main" ;;
            Debian-Security) echo "deb [signed-by=$keyring] $uri $suite-security main" ;;
            esac
        done | sort -u)
    [ -n "$lines" ] || {
        echo "this machine's apt has no source whose origin is Debian to take $suite from" \
            "(add a deb.debian.org source, or a mirror of it, to /etc/apt/sources.list.d)" >&2
        return 1
    }
    echo "$lines"
}

# private_apt SUITE DIR [stale-ok]: an APT of the caller's own for SUITE,
# from this machine's Debian mirrors (debian_sources), its state and cache
# in DIR, which the caller removes; prints its APT_CONFIG. Fails, saying
# why. stale-ok takes a Release past its Valid-Until, as a mirror that
# serves a snapshot of testing has it; its signature is checked all the same.
private_apt() {
    local suite=$1 dir=$2 valid_until=true
    [ "${3:-}" != stale-ok ] || valid_until=false
    mkdir -p "$dir/state/lists/partial" "$dir/cache/archives/partial" "$dir/parts"
    : >"$dir/state/status"
    debian_sources "$suite" >"$dir/sources.list" 2>"$dir/why" || { echo "$(basename "$0"): $(cat "$dir/why")" >&2; return 1; }
    cat >"$dir/apt.conf" <<CONF
Dir::State "$dir/state";
Dir::State::status "$dir/state/status";
Dir::Cache "$dir/cache";
Dir::Etc::sourcelist "$dir/sources.list";
Dir::Etc::sourceparts "$dir/parts";
APT::Architecture "amd64";
Acquire::Languages "none";
Acquire::Check-Valid-Until "$valid_until";
APT::Sandbox::User "root";
CONF
    APT_CONFIG=$dir/apt.conf apt-get update -q >/dev/null || return 1
    echo "$dir/apt.conf"
}

# quotas: the table of CPU quotas, in thousandths of a processor, one a
# line (tests/harness/quotas); as_cpus MILLIS and as_percent MILLIS: one as
# podman's --cpus and systemd's CPUQuota= write it.
quotas() { grep -v '^#' "$(dirname "${BASH_SOURCE[0]}")/quotas"; }
as_cpus() { awk -v m="$1" 'BEGIN { printf "%g", m / 1000 }'; }
as_percent() { echo "$(($1 / 10))%"; }

# wait_until SECONDS CMD...: polls CMD until it succeeds; fails once SECONDS
# have passed without.
wait_until() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.02
    done
}

# spins_in_user_code PID [SECONDS]: runnable, and its user time grows within SECONDS
# (10, scaled, unless given); says what it saw where not. cpu_use PID SECONDS: the
# processors' worth of time PID used over SECONDS ("0.50"). The check
# library's own, asked of a_observe, which $observe names (the options
# file's observe).
spins_in_user_code() {
    "${observe:?spins_in_user_code asks a_observe, which \$observe names}" spins-in-user-code "$1" "${2:-$(scaled 10)}"
}
cpu_use() { "${observe:?cpu_use asks a_observe, which \$observe names}" cpu-use "$@"; }

# wait_child SECONDS PID: waits for PID, a child of this shell, to end; its
# status, or 124 where it had not ended within SECONDS and was then killed
# (SIGKILL to it and its process group). Polling kill -0 instead would take
# a reaped child's PID, reused by another process, for the child.
wait_child() {
    local limit=$1 pid=$2 rc=0 late timer
    late=$(new_scratch file)
    (
        trap - INT TERM HUP EXIT
        read -r -t "$limit" <> <(:)
        echo late >"$late"
        kill -KILL -- "-$pid" "$pid" 2>/dev/null
    ) &
    timer=$!
    wait "$pid" || rc=$?
    # SIGKILL: a subshell signalled just after its fork may still run the
    # traps it inherited from this shell, and so this shell's clean-up.
    { kill -KILL "$timer" && wait "$timer"; } 2>/dev/null
    [ -s "$late" ] && rc=124
    rm -f "$late"
    return "$rc"
}

# ---- Results, steps, deadlines and signals, for every script's case.

# What is under way, for the message of a signal that ends the case; the
# step running now, if any; the checks failed and those the machine cannot
# give.
doing="starting"
step_pid=""
failures=0
not_checked=""

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
    [ -n "$check_why" ] || check_why=$*
}
# cannot_check KEY WHAT: a check that this machine cannot give, with its
# skip key and reason; the others still run, and the case then skips,
# naming it (and its key, or "within" where the keys differ).
not_checked_key=""
cannot_check() {
    local key=$1
    shift
    note "not checked: $*"
    case "$not_checked;" in *"; $*;"*) ;; *) not_checked="$not_checked; $*" ;; esac
    [ -z "$not_checked_key" ] || [ "$not_checked_key" = "$key" ] || key=within
    not_checked_key=$key
}
# begin_check WHAT: the next of the case's checks, headed "== WHAT"; each
# is reported, as git's tests are, "ok N - WHAT" or "not ok N - WHAT: WHY"
# (WHY its first FAIL since its heading) as the next begins, at end_check,
# or at finish; "# SKIP in part" where part of it could not be checked here.
# This is the suite's one TAP writer: the scripts' checks and the machine's
# run script, whose results boot.sh reads as it reads a guest init's.
check_number=0 check_what="" check_why="" failures_before_check=0 not_checked_before_check=""
begin_check() {
    end_check
    check_number=$((check_number + 1)) check_what=$* check_why="" failures_before_check=$failures
    not_checked_before_check=$not_checked
    echo "== $*"
}
end_check() {
    [ -n "$check_what" ] || return 0
    local line="ok $check_number - $check_what"
    [ "$failures" = "$failures_before_check" ] || line="not ok $check_number - $check_what: $check_why"
    [ "$not_checked" = "$not_checked_before_check" ] || line="$line # SKIP in part"
    echo "$line"
    check_what=""
}
# plan N: the TAP plan first, where its reader must know how many results
# are to come before they all have (boot.sh tells a boot cut short from
# checks that never began); finish then gives none.
planned=false
plan() { echo "1..$1"; planned=true; }
# finish MESSAGE: the TAP plan of the checks reported (as the last line of
# a TAP stream may give it), then exits 1 if a check failed; else skips,
# naming what was not checked, or says MESSAGE and exits 0.
finish() {
    end_check
    $planned || ((check_number == 0)) || echo "1..$check_number"
    if [ "$failures" -gt 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    [ -z "$not_checked" ] || skip "$not_checked_key" "every other check passed; not checked: ${not_checked#; }"
    echo "$1"
    exit 0
}
note() { echo "  $*"; }

# step SECONDS WHAT CMD...: CMD, ended if it has not finished within SECONDS;
# then the step fails, saying WHAT it was. In the background and waited for,
# so that a signal's trap runs at once.
step() {
    local limit=$1 what=$2 rc=0
    shift 2
    doing=$what
    timeout --foreground -k 5 "$limit" "$@" &
    step_pid=$!
    wait "$step_pid" || rc=$?
    step_pid=""
    if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
        echo "FAIL: $what: no answer within $limit s" >&2
    fi
    return "$rc"
}
# The whole run within its deadline, A_TEST_DEADLINE seconds, which the
# case's CTest limit sets (tests/CMakeLists.txt, a_script_case): past it the
# script is sent SIGTERM, and its trap cleans up. The same once the process
# that started it (ctest) is gone: CTest ends no test when it is itself
# signalled, and its cases would run on under init, as long as they last.
# Run by hand, without it, only each step's own limit holds. `read -t` on a
# pipe that never ends waits with no process of its own to leave behind.
watchdog="" deadline_end=""
deadline() {
    local me=$$ parent
    [ -n "${A_TEST_DEADLINE:-}" ] || return 0
    deadline_end=$((SECONDS + A_TEST_DEADLINE))
    parent_of "$me" && parent=$REPLY || return 0
    (
        trap - INT TERM HUP EXIT
        exec 3<> <(:)
        while ((SECONDS < deadline_end)) && parent_of "$me" && [ "$REPLY" = "$parent" ]; do
            read -r -t 1 <&3
        done
        kill -TERM "$me"
    ) >/dev/null 2>&1 &
    watchdog=$!
}
# parent_of PID: sets REPLY to its parent's PID; fails where it is gone.
parent_of() {
    local stat
    read -r stat <"/proc/$1/stat" 2>/dev/null || return 1
    read -r _ REPLY _ <<<"${stat##*) }"
}
# deadline_at SECONDS: the end of this script's time, SECONDS from now,
# with no watchdog: for a script whose caller ends it (the machine's run).
deadline_at() { deadline_end=$((SECONDS + $1)); }
# time_left RESERVE: the one measure of time every level asks: the seconds
# this script has left before its deadline, less RESERVE seconds (times the
# scale) that it needs after to end and say why; at least 10. Nothing where
# it has no deadline (run by hand): the caller's own limit then holds.
time_left() {
    [ -n "$deadline_end" ] || return 0
    local left=$((deadline_end - SECONDS - $(scaled "$1")))
    echo $((left > 10 ? left : 10))
}
# The deadline of a script this one starts: what is left of its own, less
# the 30 s its own clean-up may take after. As
# A_TEST_DEADLINE=$(child_deadline) before the command.
child_deadline() { time_left 30; }
# By SIGKILL, which no trap that the subshell inherited can catch.
end_watchdog() {
    [ -z "$watchdog" ] || { kill -KILL "$watchdog" && wait "$watchdog"; } 2>/dev/null
    watchdog=""
}

# on_signals: on SIGINT, SIGTERM or SIGHUP, says what was under way and exits
# 128 + the signal's number, so that the EXIT trap cleans up; further
# signals are ignored meanwhile.
on_signals() {
    trap "trap '' INT TERM HUP; interrupted INT 2" INT
    trap "trap '' INT TERM HUP; interrupted TERM 15" TERM
    trap "trap '' INT TERM HUP; interrupted HUP 1" HUP
}
# shellcheck disable=SC2317 # run by the traps
interrupted() {
    echo "FAIL: interrupted by SIG$1 while: $doing"
    exit $((128 + $2))
}
# A step still running when a signal came is ended first.
end_step() { [ -z "$step_pid" ] || { kill -TERM "$step_pid" 2>/dev/null; wait "$step_pid" 2>/dev/null; step_pid=""; }; }


# read_options FILE NAME...: each variable NAME from FILE, the options that
# CMake writes for the image target and the build's scripts (build/options:
# cmake/Image.cmake's and tests/CMakeLists.txt's; the machine's case writes
# its guest's own), one NAME=VALUE a line. A FILE
# that cannot be read, or one without a NAME, is refused, naming the
# script, with status 2.
read_options() {
    local file=$1 name line found
    shift
    [ -r "$file" ] || { echo "$(basename "$0"): cannot read its options file: $file" >&2; exit 2; }
    for name in "$@"; do
        found=false
        while IFS= read -r line; do
            [ "${line%%=*}" = "$name" ] || continue
            printf -v "$name" '%s' "${line#*=}"
            found=true
            break
        done <"$file"
        $found || { echo "$(basename "$0"): $file gives no $name" >&2; exit 2; }
    done
}
# options_with FILE NAME=VALUE...: the options FILE, but for these names'
# values, which these give.
options_with() {
    local file=$1 line over
    shift
    while IFS= read -r line; do
        for over in "$@"; do
            [ "${line%%=*}" != "${over%%=*}" ] || line=$over
        done
        printf '%s\n' "$line"
    done <"$file"
}

# sha256_of FILE: FILE's SHA-256, in hex.
sha256_of() { sha256sum <"$1" | cut -d' ' -f1; }

# throwaway_key HOME NAME: a new GPG home, HOME, holding one new signing key
# of NAME's, without a passphrase: for a release made to be checked, and for
# a key the check does not trust. Its fingerprint. end_keys HOME ends the
# agent it started; the caller removes HOME.
throwaway_key() {
    mkdir -m 0700 "$1" &&
        GNUPGHOME=$1 gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
            --quick-gen-key "$2 <$(tr ' ' . <<<"$2")@a.invalid>" ed25519 sign never 2>/dev/null &&
        GNUPGHOME=$1 gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '/^fpr/ { print $10; exit }'
}
end_keys() { [ ! -d "$1" ] || gpgconf --homedir "$1" --kill all 2>/dev/null || :; }
