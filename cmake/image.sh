#!/usr/bin/env bash
# Builds the OCI image that holds nothing but a, with podman or docker: for
# the image target and for the container cases alike.
#   image.sh OPTIONS-FILE
# The file gives, one NAME=VALUE a line, as the scripts' options file does
# (read_options): tool, binary (a), containerfile, tag, epoch (SECONDS),
# version, description, source_url, revision, created, and label (KEY=VALUE,
# or empty for none) and iidfile (where the image's ID goes, or empty).
# a goes into the context with mode 0755 and the time SECONDS, whatever the
# umask and the build's own time; podman also stamps every time in the image
# with SECONDS, so that the same commit gives the same digest. docker's
# classic builder (it needs no BuildKit, and leaves no build cache) takes the
# image's creation time from the clock: its layer is the same, its ID is not.
# The image that TAG named before is removed once no tag names it and no
# container uses it; one that another tag still names stays (podman's rmi of
# an ID would untag and remove it all the same).
set -euo pipefail
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/../tests/harness/lib.sh"
tool="" binary="" containerfile="" tag="" epoch="" version="" description="" source_url="" revision="" created=""
label="" iidfile=""
read_options "${1:?usage: image.sh OPTIONS-FILE}" tool binary containerfile tag epoch version description \
    source_url revision created label iidfile
for need in tool binary containerfile tag epoch; do
    [ -n "${!need}" ] || { echo "image.sh: $1 gives no value for $need" >&2; exit 2; }
done
labels=()
[ -z "$label" ] || labels=(--label "$label")

# Every argument the Containerfile takes, empty where not given.
args=(--build-arg "VERSION=$version" --build-arg "DESCRIPTION=$description" --build-arg "SOURCE=$source_url"
      --build-arg "REVISION=$revision" --build-arg "CREATED=$created")

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
cp "$binary" "$context/a"
chmod 0755 "$context/a"
touch -d "@$epoch" "$context/a"
[ -n "$iidfile" ] || iidfile=$context/iid

# past_the_race WHAT CMD...: CMD; and once more where podman (4.3, at
# least) saw another build's image half made, or half removed, and failed
# on it ('locating item named "manifest" for image', as it does in a build
# and in an inspect of any image; or 'layer not known', as a build commits
# a layer that another image's removal took, the two being the same
# bytes), saying so on a RETRIED line.
past_the_race() {
    local what=$1 rc=0
    shift
    "$@" 2>"$context/err" || rc=$?
    [ "$rc" != 0 ] || return 0
    cat "$context/err" >&2
    grep -qE 'locating item named "manifest"|layer not known' "$context/err" || return "$rc"
    echo "RETRIED: the image's $what: podman saw another build's image half made or half removed; once more" >&2
    sleep 1
    "$@"
}

# The image the tag names now, if any: a tag that names none is no error.
previous=$(past_the_race "inspection" "$tool" image inspect -f '{{.Id}}' "$tag" 2>"$context/previous.err") || previous=""
grep '^RETRIED: ' "$context/previous.err" >&2 || :
build() {
    case $(basename "$tool") in
    podman)
        "$tool" build --quiet --layers=false --no-cache --timestamp "$epoch" "${args[@]}" "${labels[@]}" \
            -f "$containerfile" --iidfile "$iidfile" -t "$tag" "$context" >/dev/null
        ;;
    *)
        DOCKER_BUILDKIT=0 "$tool" build --quiet --no-cache --rm --force-rm "${args[@]}" "${labels[@]}" \
            -f "$containerfile" --iidfile "$iidfile" -t "$tag" "$context" >/dev/null
        ;;
    esac
}
past_the_race build build
now=$(past_the_race "inspection" "$tool" image inspect -f '{{.Id}}' "$tag")
if [ -n "$previous" ] && [ "$previous" != "$now" ] &&
    [ "$("$tool" image inspect -f '{{len .RepoTags}}' "$previous" 2>/dev/null)" = 0 ]; then
    "$tool" rmi "$previous" >/dev/null 2>&1 || :
fi
