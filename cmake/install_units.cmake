# Run by cmake --install (cmake/Units.cmake sets its inputs): puts the units
# where their manager reads them, for the prefix given at install time, with
# ExecStart= naming the a installed beside them. A prefix under the home
# folder is a user's own install: no system manager reads units there, so
# it gets the user's units alone, in the folder that user's manager reads
# ($XDG_DATA_HOME/systemd/user, by default ~/.local/share/systemd/user), and
# nothing is written outside the home folder.

# absolute DIR VAR: DIR, under the prefix unless it is absolute.
function(absolute dir var)
    if(NOT IS_ABSOLUTE "${dir}")
        set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    set(${var} "${dir}" PARENT_SCOPE)
endfunction()

absolute("${a_bindir}" bindir)
set(home "$ENV{HOME}")
string(REGEX REPLACE "/+$" "" home "${home}")
string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
string(FIND "${prefix}/" "${home}/" at)
set(under_home FALSE)
if(IS_ABSOLUTE "${home}" AND at EQUAL 0)
    set(under_home TRUE)
endif()

if(NOT a_system_unit_dir STREQUAL "")
    absolute("${a_system_unit_dir}" system_dir)
elseif(under_home)
    set(system_dir "")
else()
    set(system_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
if(NOT a_user_unit_dir STREQUAL "")
    absolute("${a_user_unit_dir}" user_dir)
elseif(under_home)
    set(user_dir "$ENV{XDG_DATA_HOME}")
    if(NOT IS_ABSOLUTE "${user_dir}")
        set(user_dir "${home}/.local/share")
    endif()
    set(user_dir "${user_dir}/systemd/user")
else()
    set(user_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
endif()

set(modes FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(system_dir)
    configure_file("${a_source}/a@.service" "${a_units_build}/system/a@.service" @ONLY)
    file(INSTALL "${a_units_build}/system/a@.service" "${a_source}/a.slice" DESTINATION "${system_dir}" ${modes})
else()
    message(STATUS "No system units: ${CMAKE_INSTALL_PREFIX} is under ${home}, where the system's manager reads none")
endif()
configure_file("${a_source}/a@.user.service" "${a_units_build}/user/a@.service" @ONLY)
file(INSTALL "${a_units_build}/user/a@.service" "${a_source}/a.slice" DESTINATION "${user_dir}" ${modes})
