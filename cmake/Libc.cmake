# The C library that a is linked against, statically (A_LIBC), checked at
# configure time, and a_link_statically(), which links a target as a is.

# The C library that a is linked against, statically. musl's start-up is far
# leaner, which counts when thousands of copies are started.

if(A_LIBC STREQUAL "system")
    set(a_compile_options "")
    set(a_link_first -static)
    set(a_link_last "")
    set(a_link_hint
        "If it cannot find the C library (-lc), its static form is missing: "
        "on Debian/Ubuntu apt-get install libc6-dev, on Fedora dnf install glibc-static.")
elseif(A_LIBC STREQUAL "musl")
    set(musl_places
        /usr/lib/x86_64-linux-musl /usr/lib/musl/lib /usr/local/musl/lib /usr/x86_64-linux-musl/lib)
    find_path(A_MUSL_LIBDIR crt1.o PATHS ${musl_places} NO_DEFAULT_PATH
        DOC "Folder with musl's crt1.o, crti.o, crtn.o and libc.a")
    set(musl_help
        "Install it (Debian/Ubuntu: apt-get install musl-dev), or point -DA_MUSL_LIBDIR= at the folder "
        "that holds musl's crt1.o, crti.o, crtn.o and libc.a.")
    if(NOT A_MUSL_LIBDIR)
        string(REPLACE ";" ", " looked "${musl_places}")
        message(FATAL_ERROR "A_LIBC is musl, but no musl was found in ${looked}.\n" ${musl_help})
    endif()
    if(NOT IS_DIRECTORY "${A_MUSL_LIBDIR}")
        message(FATAL_ERROR "A_LIBC is musl, but A_MUSL_LIBDIR (${A_MUSL_LIBDIR}) is not a folder.\n" ${musl_help})
    endif()
    # glibc's folder holds the same start-up objects; its libc_nonshared.a is glibc's alone.
    if(EXISTS "${A_MUSL_LIBDIR}/libc_nonshared.a")
        message(FATAL_ERROR "A_LIBC is musl, but A_MUSL_LIBDIR (${A_MUSL_LIBDIR}) holds glibc, not musl "
            "(it has glibc's libc_nonshared.a).\n" ${musl_help})
    endif()
    foreach(part crt1.o crti.o crtn.o libc.a)
        if(NOT EXISTS "${A_MUSL_LIBDIR}/${part}")
            message(FATAL_ERROR "A_LIBC is musl, but A_MUSL_LIBDIR (${A_MUSL_LIBDIR}) has no ${part}.\n" ${musl_help})
        endif()
    endforeach()
    # Nothing of the default C library, nor of the C++ runtime, which a does
    # not use: musl's own start-up objects around the program, then its libc.
    set(a_compile_options -nostdinc)
    set(a_link_first -static -nostdlib "${A_MUSL_LIBDIR}/crt1.o" "${A_MUSL_LIBDIR}/crti.o")
    set(a_link_last "${A_MUSL_LIBDIR}/libc.a" "${A_MUSL_LIBDIR}/crtn.o")
    set(a_link_hint "The musl in ${A_MUSL_LIBDIR} does not link with this compiler and these flags.")
else()
    include(CheckCXXSymbolExists)
    check_cxx_symbol_exists(__GLIBC__ cstdlib a_toolchain_has_glibc)
    if(a_toolchain_has_glibc)
        set(own "glibc here")
    else()
        set(own "not glibc here")
    endif()
    message(FATAL_ERROR "A_LIBC is '${A_LIBC}'; valid values are: system (the toolchain's own C library, "
        "${own}) and musl.")
endif()

# Link a static program now, so that a link that cannot work is a clear
# message here, with the compiler's own words, and not a linker error later.
# Asked afresh each time, as A_LIBC and the flags may change.
set(probe "${CMAKE_CURRENT_BINARY_DIR}/a_static_probe.cpp")
file(WRITE "${probe}" "int main() { return 0; }\n")
try_compile(a_static_link_works "${CMAKE_CURRENT_BINARY_DIR}/a_static_probe"
    SOURCES "${probe}"
    COMPILE_DEFINITIONS ${a_compile_options}
    LINK_OPTIONS ${a_link_first}
    LINK_LIBRARIES ${a_link_last}
    OUTPUT_VARIABLE probe_output)
if(NOT a_static_link_works)
    string(REGEX MATCHALL "[^\n]*(error|cannot|undefined|warning)[^\n]*" said "${probe_output}")
    list(JOIN said "\n  " said)
    message(FATAL_ERROR
        "${CMAKE_CXX_COMPILER} cannot link a static executable (A_LIBC=${A_LIBC}, "
        "CMAKE_CXX_FLAGS='${CMAKE_CXX_FLAGS}'). The compiler said:\n  ${said}\n"
        ${a_link_hint})
endif()
message(STATUS "a links statically against the ${A_LIBC} C library")

# a's static link, for a and for what the tests compare it with. The source
# and build folders are mapped out of the debug information, so that builds
# in two folders give the same bytes.
function(a_link_statically target)
    target_compile_options(${target} PRIVATE ${a_compile_options}
        "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
    # Start-up objects must come before the program's, the rest after it.
    target_link_options(${target} PRIVATE ${a_link_first})
    target_link_libraries(${target} PRIVATE a_warnings ${a_link_last})
endfunction()
