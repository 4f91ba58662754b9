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
pause_pod=""
# shellcheck disable=SC2317 # run by clean_up
remove_pause_pod() { [ -z "$pause_pod" ] || remove_run "a-test-$$"; }
case_scratch remove_pause_pod

usable_or_skip "$scratch"
make_pause_image
is_podman || finish "docker has no pause image to make"
finish "a first pod was made and removed"
