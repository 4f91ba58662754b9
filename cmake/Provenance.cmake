# Where this source came from and when it last changed, for the image's
# labels and the packages' time stamps: the same commit gives the same bytes.
# SOURCE_DATE_EPOCH if set, else the last commit's time.
find_package(Git QUIET)
set(a_git ${GIT_EXECUTABLE} -C "${PROJECT_SOURCE_DIR}")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(A_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
elseif(GIT_FOUND)
    execute_process(COMMAND ${a_git} log -1 --format=%ct
        OUTPUT_VARIABLE A_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT A_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    set(A_SOURCE_DATE_EPOCH 0)
endif()
set(a_revision "")
set(a_origin "")
if(GIT_FOUND)
    execute_process(COMMAND ${a_git} rev-parse HEAD OUTPUT_VARIABLE a_revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${a_git} remote get-url origin OUTPUT_VARIABLE a_origin OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(A_SOURCE_URL "${a_origin}" CACHE STRING "Where the source is published, for the image's org.opencontainers.image.source")
# string(TIMESTAMP) takes its time from SOURCE_DATE_EPOCH; the compilers see
# it too, so it is set only for this and then put back as it was.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP a_created "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
    set(ENV{SOURCE_DATE_EPOCH} "${A_SOURCE_DATE_EPOCH}")
    string(TIMESTAMP a_created "%Y-%m-%dT%H:%M:%SZ" UTC)
    unset(ENV{SOURCE_DATE_EPOCH})
endif()
