#!/usr/bin/env bash
# Lists the cases that the last ctest run in BUILD skipped, each with its
# reason, and those that had to try a step again (a guest's boot, an image's
# build: their RETRIED lines), passed or not, so that a flaky emulator or
# tool shows in a passing run too; then exits STATUS (ctest's, passed on):
# ctest prints no output for a skipped or passing case, even with
# --output-on-failure. It reads the run's JUnit
# report, which counts a case as skipped exactly when ctest does, and keeps
# it for whoever asked for it; it notes which report it listed, so that a
# later run whose build failed lists nothing stale.
#   ctest --test-dir BUILD ... --output-junit junit.xml; bash tests/harness/skipped.sh BUILD $?
set -u
build=${1:?usage: skipped.sh BUILD [STATUS]}
status=${2:-0}
report=$build/junit.xml
listed=$build/Testing/skipped.listed
if [ ! -f "$report" ]; then
    echo "no skipped cases to list: $report is not there (no ctest run with --output-junit junit.xml)"
    exit "$status"
fi
stamp=$(stat -c '%.9Y %s %i' "$report")
if [ "$(cat "$listed" 2>/dev/null)" = "$stamp" ]; then
    echo "no skipped cases to list: $report is the run listed before (no ctest run with --output-junit junit.xml since)"
    exit "$status"
fi
awk '
    function unescape(s) {
        gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
        gsub(/&amp;/, "\\&", s)
        return s
    }
    /<testcase name="/ {
        name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
        skipped = 0; reason = ""; after_skipped = 0; next
    }
    /<skipped / { skipped = 1; next }
    /<system-out>/ { output = 1; sub(/.*<system-out>/, "") }
    output {
        line = $0
        last = sub(/<\/system-out>.*/, "", line)
        line = unescape(line)
        if (after_skipped) { reason = line; after_skipped = 0 }   # GoogleTest: FILE:LINE: Skipped, then the reason
        else if (line ~ / Skipped$/) after_skipped = 1
        else if (line ~ /^SKIPPED: /) reason = substr(line, 10)   # a script: its own last word, not a nested one
        if (line ~ /^ *RETRIED: /) { sub(/^ *RETRIED: /, "", line); retried[++r] = unescape(name) ": " line }
        if (last) output = 0
        next
    }
    /<\/testcase>/ && skipped {
        print "skipped: " unescape(name) ": " (reason == "" ? "(it gave no reason)" : reason)
        n++
    }
    END {
        print (n ? n " case(s) skipped, each with its reason above" : "no case was skipped")
        for (i = 1; i <= r; i++) print "retried: " retried[i]
        if (r) print r " step(s) tried again, each named above with why"
    }
' "$report"
mkdir -p "$build/Testing" && printf '%s\n' "$stamp" >"$listed"
exit "$status"
