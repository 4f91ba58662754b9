# CI's rows: one function each, which .ci/row runs as CTest's test of that
# name (.ci/CMakeLists.txt declares them, with what each holds); sourced,
# not run. Each row runs from the top of the tree, with scratch, a folder of
# its own in the run's scratch, and jobs, the processors it may use.
# shellcheck shell=bash
# shellcheck disable=SC2154 # scratch and jobs are .ci/row's
# shellcheck source=.ci/lib.sh
. .ci/lib.sh
src=$PWD

# What a row started, which its shell stops as it ends, however it ends
# (.ci/row): its spinners, its Docker daemon's folder, the GPG home whose
# agent its release key started, and its release's image.
spinners=() dockerd_dir="" release_keys="" release_image=""
stop_spinners() {
    ((${#spinners[@]})) || return 0
    kill -KILL "${spinners[@]}" 2>/dev/null || :
    wait "${spinners[@]}" 2>/dev/null || :
    spinners=()
}
stop_started() {
    stop_spinners
    [ -z "$dockerd_dir" ] || bash .ci/dockerd stop "$dockerd_dir" || :
    dockerd_dir=""
    [ -z "$release_keys" ] || end_keys "$release_keys"
    [ -z "$release_image" ] || podman rmi "$release_image" >/dev/null 2>&1 || :
    release_keys="" release_image=""
}
# What the rows take from the host, made once, as the fixture they need
# (host), while the fresh roots, which take nothing of it, start:
#   the kernels that the Kernel cases boot, from Debian's packages into a
#   cache outside the clone (nothing is downloaded once they are there);
#   the validators of the release's documents, from their packages;
#   the cgroup v2 machine that the packages rows boot, built by mmdebstrap
#   into a cache outside the clone, and again once stale;
#   a_observe, whose check runs() and the README's blocks ask: a copy, at
#   A_CI_OBSERVE, which no row builds again and none finds running from
#   its build.
prepare() {
    bash tests/guest/kernels.sh fetch &&
        bash tests/guest/machine.sh fetch &&
        bash tests/release/validators.sh fetch &&
        (unset A_CI_OBSERVE && observe=$PWD/build-gcc-release/tests/a_observe && build_observe) &&
        mkdir -p "$(dirname "$A_CI_OBSERVE")" && cp build-gcc-release/tests/a_observe "$A_CI_OBSERVE"
}

# The container cases may leave no untagged image behind in the host's
# podman store: its list before the rows that use it (the fixture images),
# and after them.
images_before() { podman images -q --filter dangling=true | sort >"$A_CI_SCRATCH/dangling-before"; }
no_untagged_image() {
    local new
    new=$(comm -13 "$A_CI_SCRATCH/dangling-before" <(podman images -q --filter dangling=true | sort))
    [ -z "$new" ] || { echo "left behind: $new"; return 1; }
    echo "none"
}

# The README's commands alone, as root and as an ordinary user, on a fresh
# machine of each Debian release (.ci/fresh-root).
fresh_root_row() { bash .ci/fresh-root "$1"; }

lint() {
    cmake --list-presets >/dev/null &&
        mandoc -T lint -W warning a.1 &&
        groff -ww -man -z a.1 &&
        shellcheck -x .ci/run .ci/row .ci/rows.sh .ci/install .ci/dockerd .ci/reproduce .ci/readme .ci/lib.sh .ci/fresh-root .ci/links .ci/settings tests/*/*.sh cmake/*.sh packaging/*.sh packaging/deb/* bench/*.sh &&
        bash .ci/links &&
        bash .ci/settings &&
        shellcheck -s sh packaging/rpm/* &&
        yamllint --strict deployment.yaml &&
        git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run -Werror
}

# build NAME [TARGET...]: configures and builds one of the presets (only
# TARGETs, if given), with warnings as errors.
build() {
    local name=$1
    shift
    cmake --preset "$name" >/dev/null && cmake --build --preset "$name" -j "$jobs" ${1:+--target "$@"} >/dev/null
}

# The suite is built by g++ and by clang++, each testing its own build. What
# the other builds make differently is a and the references beside it: they
# build those alone, and gcc-release's suite tests them from their list
# (A_TEST_PROGRAMS), as it tests its own.
suite_builds=(gcc-release clang-debug)
suite_row() {
    local name=$1 type programs=""
    local suite=build-$name
    if printf '%s\n' "${suite_builds[@]}" | grep -qxF "$name"; then
        build "$name" || return 1
    else
        suite=build-gcc-release
        build gcc-release && build "$name" a_programs || return 1
        programs=$PWD/build-$name/tests/programs
    fi
    type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "build-$name/CMakeCache.txt")
    # What does not depend on the compiler, the suite's own harness and the
    # container scripts, runs in the loaded row with podman and in the
    # docker row (and in the README's and the ordinary user's); the real
    # kernels with the musl build here, and with the default one in those
    # two.
    local leave_out='container|harness|kernel|machine'
    [ "$name" != gcc-musl ] || leave_out='container|harness|machine'
    (
        [ -z "$programs" ] || export A_TEST_PROGRAMS=$programs
        ctest_per_processor=8 run_ctest --test-dir "$suite" -LE "$leave_out" || exit 1
        nothing_runs_from "$suite" && nothing_runs_from "build-$name" || exit 1
        # The cost of one copy, against the limits of its C library; once,
        # the copies mode, a hundred copies per processor, each of which
        # must spin and end by SIGTERM. The README's thousand are the
        # benchmark's (a_cost_copies): how long they take to start depends
        # on how the kernel shares the processors among them.
        [ "$type" != Release ] || "$suite/bench/a_measure" || exit 1
        [ "$name" != gcc-musl ] || "$suite/bench/a_measure" --copies "$((100 * jobs))"
    )
}

# The image target and the container cases under a Docker daemon of this
# run's own, which is stopped and removed whatever the outcome.
docker_row() {
    local dir=build-ci/docker host dangling rc=0
    dockerd_dir=$scratch/dockerd
    host=$(bash .ci/dockerd start "$dockerd_dir") || return 1
    export "${host?}"
    cmake -S . -B "$dir" -DA_LIBC=musl -DA_CONTAINER_TOOL=/usr/bin/docker -DA_IMAGE_TAG=a-ci-docker:1 \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null &&
        cmake --build "$dir" -j "$jobs" --target a a_hold a_observe >/dev/null &&
        dangling=$(docker images -q --filter dangling=true | sort) &&
        cmake --build "$dir" --target image >/dev/null &&
        [ "$(docker inspect -f '{{.Config.User}}' a-ci-docker:1)" = 65534:65534 ] &&
        docker rmi a-ci-docker:1 >/dev/null &&
        run_ctest --test-dir "$dir" -L container -LE machine &&
        [ "$(docker images -q --filter dangling=true | sort)" = "$dangling" ] &&
        [ -z "$(docker ps -aq)" ] || rc=1
    unset DOCKER_HOST
    bash .ci/dockerd stop "$dockerd_dir" || rc=1
    dockerd_dir=""
    return "$rc"
}

# The suite beside twice as many copies of a as there are processors, at
# this runner's own priority: the harness and the container cases (with
# podman) run here, once. The real kernels and the cgroup v2 machine, whose
# pace is the emulator's, boot on a machine that is not loaded, in the
# README's rows (and the kernels in gcc-musl).
under_load() {
    build gcc-release || return 1
    for _ in $(seq $((2 * jobs))); do
        build-gcc-release/a </dev/null &
        spinners+=($!)
    done
    echo "$((2 * jobs)) copies of a spinning"
    run_ctest --test-dir build-gcc-release -LE 'kernel|machine'
    local rc=$?
    stop_spinners
    nothing_runs_from build-gcc-release || rc=1
    return "$rc"
}

# What cmake --install puts on the machine, held to packaging/installed.txt:
# under its configured prefix and under one given, with every unit where its
# manager reads it and verified; under a prefix in a home folder, the user's
# units where the user's manager reads them and nothing outside that folder;
# and with no unit at all.
install_row() {
    local dir=build-ci/install dest=$scratch/install prefix=$scratch/prefix home=$scratch/home
    cmake -S . -B "$dir" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr/local -DA_SYSTEMD_UNITS=ON &&
        cmake --build "$dir" -j "$jobs" &&
        DESTDIR=$dest cmake --install "$dir" &&
        bash packaging/installed.sh install "$dest/usr/local" &&
        runs "$dest/usr/local/bin/a" &&
        cmake --install "$dir" --prefix "$prefix" &&
        bash packaging/installed.sh install "$prefix" "$dir/install_manifest.txt" &&
        grep -qx "ExecStart=$prefix/bin/a" "$prefix/lib/systemd/system/a@.service" &&
        grep -qx "ExecStart=$prefix/bin/a" "$prefix/lib/systemd/user/a@.service" &&
        bash packaging/units.sh check system "$prefix/lib/systemd/system" &&
        bash packaging/units.sh check user "$prefix/lib/systemd/user" || return 1
    mkdir "$home" &&
        env -u XDG_DATA_HOME HOME="$home" cmake --install "$dir" --prefix "$home/.local" &&
        bash packaging/installed.sh home "$home" "$dir/install_manifest.txt" &&
        grep -qx "ExecStart=$home/.local/bin/a" "$home/.local/share/systemd/user/a@.service" &&
        bash packaging/units.sh check user "$home/.local/share/systemd/user" || return 1
    cmake -S . -B "$dir" -DA_SYSTEMD_UNITS=OFF >/dev/null &&
        cmake --install "$dir" --prefix "$scratch/no-units" &&
        bash packaging/installed.sh no-units "$scratch/no-units" "$dir/install_manifest.txt"
}

multi_config_row() {
    local dir=build-ci/multi dest=$scratch/multi
    cmake -S . -B "$dir" -G "Ninja Multi-Config" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON &&
        cmake --build "$dir" &&
        test -x "$dir/Release/a" &&
        ctest_per_processor=8 run_ctest --test-dir "$dir" -C Release -LE 'container|harness|kernel|machine' &&
        cmake --install "$dir" --prefix "$dest" &&
        runs "$dest/bin/a"
}

no_tests_row() {
    local dir=build-ci/no-tests
    cmake -S . -B "$dir" -DBUILD_TESTING=OFF &&
        cmake --build "$dir" -j "$jobs" &&
        runs "$dir/a" &&
        test ! -e "$dir/tests" &&
        [ "$(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')" = 0 ]
}

# A parent with a C target named cost, which takes a in by add_subdirectory:
# its build type, tests and install rules stay its own.
parent_row() {
    local parent=build-ci/parent-src dir=build-ci/parent dest=$scratch/parent
    rm -rf "$parent" && mkdir -p "$parent"
    cat >"$parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.24)
project(parent LANGUAGES C)
enable_testing()
add_subdirectory("$src" a)
add_executable(cost cost.c)
add_test(NAME parent_own COMMAND cost)
install(TARGETS cost)
CMAKE
    echo 'int main(void) { return 0; }' >"$parent/cost.c"
    cmake -S "$parent" -B "$dir" &&
        cmake --build "$dir" -j "$jobs" &&
        runs "$dir/a/a" &&
        [ -z "$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt")" ] &&
        [ "$(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')" = 1 ] &&
        DESTDIR=$dest cmake --install "$dir" --prefix /p &&
        [ "$(cd "$dest" && find . -type f)" = "./p/bin/cost" ]
}

# packages_in DIR: the musl build's packages, made in DIR. CPack builds
# everything first: the suite is not needed there.
packages_in() {
    cmake -S . -B "$1" -DA_LIBC=musl -DBUILD_TESTING=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null &&
        cmake --build "$1" --target packages >/dev/null
}
# The packages of the musl build: lint clean, install, run, remove, and
# release, checked as its users check it.
packages_row() {
    local dir=build-ci/packages deb rpm
    packages_in "$dir" || return 1
    deb=$(echo "$PWD/$dir"/packages/*.deb) rpm=$(echo "$dir"/packages/*.rpm)
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; $(basename "$rpm"): $(stat -c %s "$rpm") bytes"
    # The release's image under a tag of its own, removed after.
    release_image="a-ci-release:1"
    packages_checked "$deb" "$rpm" || return 1
    # Its cases are scripts, which a configured build lists: nothing to build.
    cmake --preset gcc-release -B build-ci/release -DA_TEST_RELEASE="$PWD/$dir/release" \
        -DA_IMAGE_TAG="$release_image" >/dev/null &&
        run_ctest --test-dir build-ci/release -R '^Release\.'
}
# The .deb under the cgroup v2 machine's systemd, in a boot of its own, with
# the .rpm's scriptlets: copies running, upgraded and removed. The same
# bytes as the packages row's, built again here, so that the boot, the
# longest of it, holds nothing that the other rows wait for.
packages_systemd_row() {
    local dir=build-ci/packages-systemd deb
    packages_in "$dir" || return 1
    deb=$(echo "$PWD/$dir"/packages/*.deb)
    cmake --preset gcc-release -B build-ci/machine-deb -DA_TEST_PACKAGE="$deb" >/dev/null &&
        cmake --build build-ci/machine-deb -j "$jobs" >/dev/null &&
        run_ctest --test-dir build-ci/machine-deb -R '^Packages\.DebUnderSystemd$'
}
# packages_checked DEB RPM: lint, contents, installed, run and purged on
# this machine; then the release, signed by a key made for this run alone.
packages_checked() {
    local deb=$1 rpm=$2 dir=build-ci/packages key
    # Clean as it stands; shown with its overrides, exactly one. Its
    # temporary files (it leaves some) in the run's scratch.
    TMPDIR=$scratch lintian -EvIL +pedantic "$deb" 2>/dev/null | tee "$scratch/lintian.log" || return 1
    if grep -qE '^[EW]: ' "$scratch/lintian.log"; then
        echo "lintian: an error or a warning"
        return 1
    fi
    if [ "$(TMPDIR=$scratch lintian -EvIL +pedantic --show-overrides "$deb" 2>/dev/null | grep -c '^O: ')" != 1 ]; then
        echo "lintian: not exactly one override"
        return 1
    fi
    # Its exit status counts the two errors there by design; the lines tell.
    TMPDIR=$scratch rpmlint -c packaging/rpmlint.toml "$rpm" 2>/dev/null | tee "$scratch/rpmlint.log" || true
    if grep -E ': [EW]: ' "$scratch/rpmlint.log" | grep -qvE ': E: (statically-linked-binary|no-signature)( |$)'; then
        echo "rpmlint: more than the two errors that are there by design"
        return 1
    fi
    bash packaging/installed.sh deb "$deb" && bash packaging/installed.sh rpm "$rpm" || return 1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null &&
        runs /usr/bin/a &&
        [ "$(man -w a)" = /usr/share/man/man1/a.1.gz ] &&
        grep -qx 'ExecStart=/usr/bin/a' /usr/lib/systemd/system/a@.service &&
        grep -qx 'ExecStart=/usr/bin/a' /usr/lib/systemd/user/a@.service &&
        [ -f /usr/lib/systemd/system/a.slice ] && [ -f /usr/lib/systemd/user/a.slice ] &&
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q a-spinner >/dev/null &&
        ! dpkg -s a-spinner >/dev/null 2>&1 &&
        [ ! -e /usr/bin/a ] && [ ! -e /usr/share/man/man1/a.1.gz ] && [ ! -e /usr/share/doc/a-spinner ] &&
        [ ! -e /usr/lib/systemd/system/a@.service ] && [ ! -e /usr/lib/systemd/system/a.slice ] &&
        [ ! -e /usr/lib/systemd/user/a@.service ] && [ ! -e /usr/lib/systemd/user/a.slice ] &&
        [ ! -e /usr/share/lintian/overrides/a-spinner ] || return 1
    release_keys=$scratch/release-gnupg
    key=$(throwaway_key "$release_keys" "a release check") || return 1
    cmake -S . -B "$dir" -DA_RELEASE_KEY="$key" -DA_IMAGE_TAG="$release_image" >/dev/null || return 1
    if ! GNUPGHOME=$release_keys cmake --build "$dir" --target release >"$scratch/release.log" 2>&1; then
        tail -n 20 "$scratch/release.log"
        return 1
    fi
    grep '^release: ' "$scratch/release.log"
}

# Every block of the README and docs/ in this clone as CI's user, and the guarantee
# table's patterns, but the test command: fresh-debian-12 runs it as root
# on this release, host and kernel, the guests among it, and the fresh
# roots as written three times more. Its build is made, as the blocks after
# it need.
readme_row() {
    cmake -B build >/dev/null && cmake --build build -j "$jobs" >/dev/null && bash .ci/readme --without test
}

reproduce_row() { bash .ci/reproduce "$scratch/reproduce"; }
