# The Debian and RPM packages of a, made by CPack from the musl build:
#   cmake -B build-packages -DA_LIBC=musl -DBUILD_TESTING=OFF && cmake --build build-packages --target packages
# (CPack builds everything first: without the suite, that is a alone).
# Taken in by the top-level CMakeLists.txt only when a is the top-level project.
#
# They are built from musl alone: a glibc linked in statically would bring
# glibc's LGPL terms to everyone the package is handed to.


# The musl linked into a: its copyright notice, which musl's licence asks
# to go with every copy, and the .deb's Built-Using, by which Debian's tools
# find each copy built with it once musl has a fix. Both from its Debian
# package where it comes from one.
set(A_MUSL_COPYRIGHT "" CACHE FILEPATH
    "musl's copyright notice, shipped with the packages and the release (empty: its Debian package's)")
set(A_MUSL_BUILT_USING "" CACHE STRING
    "The .deb's Built-Using field for musl, as 'musl (= VERSION)' (empty: its Debian source package's)")
set(a_musl_copyright "${A_MUSL_COPYRIGHT}")
set(a_musl_built_using "${A_MUSL_BUILT_USING}")
set(a_musl_version "")
if(A_LIBC STREQUAL "musl")
    file(REAL_PATH "${A_MUSL_LIBDIR}/libc.a" libc_a)
    execute_process(COMMAND dpkg-query -S "${libc_a}" OUTPUT_VARIABLE owner ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE ":.*" "" musl_package "${owner}")
    if(musl_package)
        execute_process(COMMAND dpkg-query -W "-f=\${source:Package} \${source:Version} \${Version}" "${musl_package}"
            OUTPUT_VARIABLE musl_source ERROR_QUIET)
        if(musl_source MATCHES "^([^ ]+) ([^ ]+) ([^ ]+)$")
            if(NOT a_musl_built_using)
                set(a_musl_built_using "${CMAKE_MATCH_1} (= ${CMAKE_MATCH_2})")
            endif()
            string(REGEX REPLACE "-[^-]*$" "" a_musl_version "${CMAKE_MATCH_3}")
        endif()
        if(NOT a_musl_copyright AND EXISTS "/usr/share/doc/${musl_package}/copyright")
            set(a_musl_copyright "/usr/share/doc/${musl_package}/copyright")
        endif()
    endif()
endif()

set(CPACK_PACKAGE_NAME a-spinner)
set(CPACK_PACKAGE_VENDOR "The a authors")
set(CPACK_PACKAGE_CONTACT "${A_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "process that keeps one CPU busy until a signal ends it")
set(CPACK_PACKAGE_DESCRIPTION
    "a is a statically linked program that holds one logical processor busy in\n"
    "user mode, in an empty endless loop, until a signal ends it. It reads\n"
    "nothing, writes nothing, makes no system call once it runs its own code,\n"
    "ignores its arguments and environment, and leaves everything it inherits\n"
    "as it was given.\n"
    "\n"
    "Use it as a fixture wherever one busy processor and nothing else is\n"
    "needed: to load processors, and to test supervisors, schedulers, CPU\n"
    "quotas, monitors and signal delivery.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
if(A_HOMEPAGE_URL)
    set(CPACK_PACKAGE_HOMEPAGE_URL "${A_HOMEPAGE_URL}")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
# What Debian's and RPM's rules want in the staging folder, and the modes
# of everything there given outright, whatever the umask.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/stage.cmake")
# CPack writes no Built-Using: the .deb gets it once packed.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/built_using.cmake")
# What that script needs of this build, handed to CPack.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/a_cpack_config.cmake")
# CPack's own package and package_source targets run cpack without them, so
# it refuses unless the packages target started it.
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}"
    "set(A_PACKAGING_DIR \"${CMAKE_CURRENT_LIST_DIR}\")\nset(A_PACKAGE_LIBC \"${A_LIBC}\")\n"
    "set(A_STRIP \"${CMAKE_STRIP}\")\n"
    "set(A_MUSL_NOTICE \"${a_musl_copyright}\")\nset(A_MUSL_VERSION \"${a_musl_version}\")\n"
    "set(A_MUSL_BUILT_USING \"${a_musl_built_using}\")\n"
    "if(NOT \"\$ENV{A_PACKAGES_TARGET}\" STREQUAL \"1\")\n"
    "  message(FATAL_ERROR \"a's packages are made by 'cmake --build ${CMAKE_BINARY_DIR} --target packages', \"\n"
    "    \"which gives them the commit's time stamps and fixed modes; there is no source package: \"\n"
    "    \"the source is the git repository (git archive).\")\n"
    "endif()\n")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Written by hand, in the forms debhelper and the systemd RPM macros give
# every other package (HACKING.md says why not by those tools): removal
# ends every running copy first, an upgrade restarts them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/deb/postinst;${CMAKE_CURRENT_LIST_DIR}/deb/prerm;${CMAKE_CURRENT_LIST_DIR}/deb/postrm")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_SUMMARY "Process that keeps one CPU busy until a signal ends it")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The system's folders are the system's own package's.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1 /usr/lib/systemd
    /usr/lib/systemd/system /usr/lib/systemd/user)
# The copyright, musl's notice within it, is the .rpm's licence file.
set(CPACK_RPM_USER_FILELIST "%license /usr/share/doc/a-spinner/copyright")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE "${CMAKE_CURRENT_LIST_DIR}/rpm/post")
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE "${CMAKE_CURRENT_LIST_DIR}/rpm/preun")
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE "${CMAKE_CURRENT_LIST_DIR}/rpm/postun")
set(CPACK_RPM_PACKAGE_GROUP "Development/Tools")
set(CPACK_RPM_PACKAGE_RELEASE 1)
# Its units name /usr/bin/a, so it installs there or not at all.
set(CPACK_PACKAGE_RELOCATABLE OFF)
# The same bytes from the same commit: build time and host from
# SOURCE_DATE_EPOCH, file times clamped to it, no build-id links.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%define _buildhost reproducible\n%define use_source_date_epoch_as_buildtime 1\n%define clamp_mtime_to_source_date_epoch 1\n%define _build_id_links none\n%define packager ${A_PACKAGE_MAINTAINER}")

include(CPack)

# CPack makes the .rpm with rpmbuild, and without it fails once it has
# written the .deb: the target says so first, and writes nothing.
find_program(A_RPMBUILD rpmbuild DOC "rpmbuild (Debian: apt-get install rpm), for the packages target's .rpm")
if(A_RPMBUILD)
    # Under umask 022: cpack writes the .deb's ar members and control.tar.gz
    # with the modes the umask leaves.
    add_custom_target(packages
        COMMAND sh -c "umask 022 && exec \"$0\" \"$@\"" ${CMAKE_COMMAND} -E env
            "SOURCE_DATE_EPOCH=${A_SOURCE_DATE_EPOCH}" A_PACKAGES_TARGET=1 ${CMAKE_CPACK_COMMAND}
            --config "${CMAKE_BINARY_DIR}/CPackConfig.cmake"
        DEPENDS a
        WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
        COMMENT "Packaging a as .deb and .rpm in ${CPACK_PACKAGE_DIRECTORY}"
        VERBATIM)
else()
    add_custom_target(packages
        COMMAND ${CMAKE_COMMAND} -E echo
            "packages: rpmbuild was not found at configure time; it makes the .rpm (Debian: apt-get install rpm)"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
endif()

# The release: a, the .deb, the .rpm and the image in one folder, signed
# with the releaser's key (packaging/release.sh says how):
#   cmake -B build-release -DA_LIBC=musl -DBUILD_TESTING=OFF -DA_RELEASE_KEY=ID
#   cmake --build build-release --target release
set(A_RELEASE_KEY "" CACHE STRING
    "The GPG key (ID or fingerprint) in the releaser's keyring that signs the release target's files")
find_program(A_SKOPEO skopeo DOC "skopeo (Debian: apt-get install skopeo), to sign the release's image")
set(a_release_dir "${CMAKE_BINARY_DIR}/release")
# The name the image's signature vouches for: its tag as podman names it,
# under localhost/ where the tag names no registry.
if(A_IMAGE_TAG MATCHES "^([^/]*[.:][^/]*|localhost)/")
    set(a_image_identity "${A_IMAGE_TAG}")
else()
    set(a_image_identity "localhost/${A_IMAGE_TAG}")
endif()
string(APPEND a_options_lines "release_dir=${a_release_dir}
release_key=${A_RELEASE_KEY}
image_identity=${a_image_identity}
packages=${CPACK_PACKAGE_DIRECTORY}
skopeo=${A_SKOPEO}
libc=${A_LIBC}
musl_libdir=${A_MUSL_LIBDIR}
musl_notice=${a_musl_copyright}
compiler=${CMAKE_CXX_COMPILER}
cmake_command=${CMAKE_COMMAND}
build_type=$<CONFIG>
")
add_custom_target(release
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/release.sh" "${a_options}"
    COMMENT "Signing the release in ${a_release_dir}"
    VERBATIM)
add_dependencies(release packages a_image)
