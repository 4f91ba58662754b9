#!/usr/bin/env bash
# Says which cases the last ctest run in BUILD skipped, and why: ctest marks
# a skip "(Skipped)" but prints no output for it, even with
# --output-on-failure.
#   skipped.sh BUILD
set -u
log=${1:?usage: skipped.sh BUILD}/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "no ctest run in $1"; exit 0; }
awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
    next_is_reason { print "skipped: " name ": " $0; next_is_reason = 0; n++; next }
    / Skipped$/ { next_is_reason = 1; next }      # GoogleTest: FILE:LINE: Skipped, then the reason
    /^SKIPPED: / { sub(/^SKIPPED: /, ""); print "skipped: " name ": " $0; n++ }  # the scripts
    END { if (n) print n " case(s) skipped, each with its reason above" }
' "$log"
