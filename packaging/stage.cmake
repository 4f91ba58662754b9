# Run by CPack in its staging folder, once per package, before it packs:
# the man page compressed as Debian wants it, the copyright and changelog,
# Debian's lintian override, and every mode given outright, so that the
# package is the same whatever the umask it was built under.
if(NOT A_PACKAGE_LIBC STREQUAL "musl")
    message(FATAL_ERROR "The packages are built from the musl build (cmake -DA_LIBC=musl), "
        "not from A_LIBC=${A_PACKAGE_LIBC}: a static glibc would bring its LGPL terms to everyone the package "
        "is handed to.")
endif()

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(EXISTS "${root}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/a")
    set(root "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
endif()
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")

# gzip -9n: the best compression, and no name or time stamp in the header.
function(gzip_to from to)
    execute_process(COMMAND gzip -9n -c "${from}" OUTPUT_FILE "${to}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip ${from}: ${failed}")
    endif()
endfunction()

# Stripped of its symbols and of the compilers' notes: a needs neither.
execute_process(COMMAND "${A_STRIP}" --strip-all --remove-section=.comment "${root}/bin/a" RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "strip ${root}/bin/a: ${failed}")
endif()

gzip_to("${root}/share/man/man1/a.1" "${root}/share/man/man1/a.1.gz")
file(REMOVE "${root}/share/man/man1/a.1")
file(MAKE_DIRECTORY "${doc}")
# a's copyright, and musl's notice within it, line by line as a field's
# continuation: musl's licence asks that it go with every copy of a.
if(NOT A_MUSL_NOTICE OR NOT EXISTS "${A_MUSL_NOTICE}")
    message(FATAL_ERROR "No copyright notice of the musl linked into a (${A_MUSL_NOTICE}), which its licence asks to "
        "ship with it: configure with -DA_MUSL_COPYRIGHT=FILE (musl's COPYRIGHT), or use Debian's musl-dev.")
endif()
file(STRINGS "${A_MUSL_NOTICE}" notice_lines)
set(A_MUSL_NOTICE_TEXT "")
foreach(line IN LISTS notice_lines)
    if(line STREQUAL "")
        set(line ".")
    endif()
    string(APPEND A_MUSL_NOTICE_TEXT " ${line}\n")
endforeach()
string(REGEX REPLACE "\n$" "" A_MUSL_NOTICE_TEXT "${A_MUSL_NOTICE_TEXT}")
configure_file("${A_PACKAGING_DIR}/copyright" "${doc}/copyright" @ONLY)
gzip_to("${A_PACKAGING_DIR}/changelog" "${doc}/changelog.gz")
if(CPACK_GENERATOR STREQUAL "DEB")
    file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
    configure_file("${A_PACKAGING_DIR}/lintian-overrides" "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}"
        COPYONLY)
endif()

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}" OR entry MATCHES "/bin/[^/]+$")
        file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
            WORLD_READ WORLD_EXECUTE)
    else()
        file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
endforeach()
