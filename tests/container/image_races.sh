#!/usr/bin/env bash
# The image target's build past podman's races (cmake/image.sh), with a
# stand-in podman in place of the tool: where its first build or inspect
# fails as podman's do when another build's image is half made or half
# removed, the image is built once more, on a RETRIED line; where it fails
# otherwise, the build fails at once, as the tool did.
#   image_races.sh OPTIONS-FILE   (the build's options file)
set -u
here=$(dirname "$0")
# shellcheck source=tests/harness/lib.sh
. "$here/../harness/lib.sh"

source=""
options=${1:?usage: image_races.sh OPTIONS-FILE}
read_options "$options" source
case_scratch :

# The stand-in: the first call of the kind that STANDIN_FAILS names (build
# or inspect) fails with STANDIN_ERROR; an inspect finds the image once a
# build made it. Each call is a line of its log.
standin=$scratch/podman
cat >"$standin" <<'STANDIN'
#!/bin/bash
kind=$1
[ "$kind" != image ] || kind=inspect
echo "$kind" >>"$STANDIN_DIR/calls"
if [ "$kind" = "$STANDIN_FAILS" ] && [ ! -e "$STANDIN_DIR/failed" ]; then
    touch "$STANDIN_DIR/failed"
    echo "Error: $STANDIN_ERROR" >&2
    exit 125
fi
case $kind in
inspect) [ -e "$STANDIN_DIR/built" ] && echo sha256:0123 || { echo "Error: no such image" >&2; exit 125; } ;;
build)
    while (($#)); do [ "$1" != --iidfile ] || echo sha256:0123 >"$2"; shift; done
    touch "$STANDIN_DIR/built"
    ;;
esac
STANDIN
chmod +x "$standin"

# race FAILS ERROR OUTCOME: image.sh with the stand-in failing so; OUTCOME is
# built (after one RETRIED line and a second try) or failed (at once).
race() {
    local fails=$1 error=$2 outcome=$3 dir rc=0 tries
    dir=$(mktemp -d "$scratch/row.XXXXXX")
    local said="it is built once more"
    [ "$outcome" = built ] || said="the build fails at once"
    begin_check "the first $fails fails with '$error': $said"
    options_with "$options" tool="$standin" tag=localhost/a-test-$$:1 label=a-test.run=$$ iidfile="$dir/iid" >"$dir/options"
    STANDIN_DIR=$dir STANDIN_FAILS=$fails STANDIN_ERROR=$error \
        step "$(scaled 30)" "image.sh" bash "$source/cmake/image.sh" "$dir/options" >"$dir/out" 2>&1 || rc=$?
    tries=$(grep -cx "$fails" "$dir/calls")
    case $outcome in
    built)
        [ "$rc" = 0 ] || fail "image.sh ended with $rc: $(tail -n 2 "$dir/out")"
        grep -q "^RETRIED: the image's" "$dir/out" || fail "no RETRIED line: $(tail -n 2 "$dir/out")"
        [ "$fails" != build ] || [ "$tries" = 2 ] || fail "$tries builds, not 2"
        ;;
    failed)
        [ "$rc" != 0 ] || fail "image.sh passed over: $error"
        ! grep -q '^RETRIED: ' "$dir/out" || fail "it tried again on: $error"
        [ "$tries" = 1 ] || fail "$tries builds, not 1"
        ;;
    esac
}
race build 'committing the finished image: creating image "0123": layer not known' built
race build 'locating item named "manifest" for image with ID "0123"' built
race inspect 'locating item named "manifest" for image with ID "0123"' built
race build 'writing blob: no space left on device' failed
finish "the image is built once more past each race, and not past another error"
