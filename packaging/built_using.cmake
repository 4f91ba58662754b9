# Run by CPack once the packages are made: the .deb gets its Built-Using
# field, which CPack does not write, naming the musl linked into a, so that
# Debian's tools find this copy once musl has a fix. Packed again by
# dpkg-deb, with the same files, owners and modes, and SOURCE_DATE_EPOCH's
# time, so that the same commit still gives the same bytes.
if(NOT A_MUSL_BUILT_USING)
    return()
endif()
find_program(dpkg_deb dpkg-deb)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    if(NOT dpkg_deb)
        message(FATAL_ERROR "dpkg-deb is needed to write the .deb's Built-Using (Debian: dpkg), or configure with "
            "-DA_MUSL_BUILT_USING= and a musl that is not Debian's")
    endif()
    set(tree "${CPACK_TOPLEVEL_DIRECTORY}/built-using")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND "${dpkg_deb}" --raw-extract "${package}" "${tree}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "dpkg-deb --raw-extract ${package}: ${failed}")
    endif()
    file(READ "${tree}/DEBIAN/control" control)
    string(REGEX REPLACE "\n(Description:)" "\nBuilt-Using: ${A_MUSL_BUILT_USING}\n\\1" control "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
    execute_process(COMMAND "${dpkg_deb}" --root-owner-group -Zgzip --build "${tree}" "${package}"
        OUTPUT_QUIET RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "dpkg-deb --build ${package}: ${failed}")
    endif()
    file(REMOVE_RECURSE "${tree}")
endforeach()
