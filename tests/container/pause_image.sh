#!/usr/bin/env bash
# Set-up for the container cases, run before them: podman's pause image,
# made once (lib.sh's make_pause_image), so that the cases' first pods, made
# side by side in a new user's store, do not each make one.
#   pause_image.sh OPTIONS-FILE   (lib.sh's check_options)
set -u
here=$(dirname "$0")
# shellcheck source=tests/container/lib.sh
. "$here/lib.sh"

check_options "${1:-}"
logs=$(new_scratch folder)
pause_pod=""
# shellcheck disable=SC2317 # run by the traps
cleanup() {
    end_step
    [ -z "$pause_pod" ] || remove_run "a-test-$$"
    rm -rf "$logs"
}
trap 'cleanup; end_watchdog' EXIT
on_signals
deadline

usable_or_skip "$logs"
make_pause_image
is_podman || finish "docker has no pause image to make"
finish "a first pod was made and removed"
