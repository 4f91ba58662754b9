# The systemd units' install rules: the system's template and slice where
# the system's manager reads units, the user's where a user's manager does.
# The folders are chosen at install time, for the prefix given then
# (cmake --install --prefix), by cmake/install_units.cmake. Included by the
# top-level CMakeLists.txt where a has install rules.
option(A_SYSTEMD_UNITS "Install the systemd units beside a (OFF: a machine without systemd)" ON)
# A build configured before the user's units kept the system's folder of
# that time in its cache, which would put the system's units under a home
# prefix too: taken for unset.
get_property(old_help CACHE A_SYSTEMD_UNIT_DIR PROPERTY HELPSTRING)
if(old_help STREQUAL "Where cmake --install puts the systemd units, under the prefix unless absolute"
        AND A_SYSTEMD_UNIT_DIR STREQUAL "lib/systemd/system")
    unset(A_SYSTEMD_UNIT_DIR CACHE)
endif()
set(A_SYSTEMD_UNIT_DIR "" CACHE STRING
    "Where cmake --install puts the system's units, under the prefix unless absolute; empty: PREFIX/lib/systemd/system, or none for a prefix under HOME")
set(A_SYSTEMD_USER_UNIT_DIR "" CACHE STRING
    "Where cmake --install puts the user's units, under the prefix unless absolute; empty: PREFIX/lib/systemd/user, or \$XDG_DATA_HOME/systemd/user for a prefix under HOME")
if(A_SYSTEMD_UNITS)
    install(CODE "
        set(a_source \"${PROJECT_SOURCE_DIR}\")
        set(a_units_build \"${PROJECT_BINARY_DIR}/a_units\")
        set(a_bindir \"${CMAKE_INSTALL_BINDIR}\")
        set(a_system_unit_dir \"${A_SYSTEMD_UNIT_DIR}\")
        set(a_user_unit_dir \"${A_SYSTEMD_USER_UNIT_DIR}\")
        include(\"${PROJECT_SOURCE_DIR}/cmake/install_units.cmake\")")
endif()
