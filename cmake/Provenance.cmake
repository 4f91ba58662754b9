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
set(A_SOURCE_URL "${a_origin}" CACHE STRING
    "Where the source is published, for the image's org.opencontainers.image.source and the release's documents")
# Named only where a user can fetch from it: an https, ssh or git URL (an
# scp-like address as its ssh URL). A clone of a folder, or a file: URL,
# names a source no one else has, so the image and the release name none.
set(a_source_url "")
if(A_SOURCE_URL MATCHES "^(https|ssh|git)://[^ ]+$")
    set(a_source_url "${A_SOURCE_URL}")
elseif(A_SOURCE_URL MATCHES "^([A-Za-z0-9._-]+@)?([A-Za-z0-9.-]+):([^/][^ ]*)$")
    set(a_source_url "ssh://${CMAKE_MATCH_1}${CMAKE_MATCH_2}/${CMAKE_MATCH_3}")
elseif(A_SOURCE_URL)
    message(STATUS "A_SOURCE_URL (${A_SOURCE_URL}) is no URL to fetch from: the image and the release name no source")
endif()
# string(TIMESTAMP) takes its time from SOURCE_DATE_EPOCH; the compilers see
# it too, so it is set only for this and then put back as it was.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP a_created "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
    set(ENV{SOURCE_DATE_EPOCH} "${A_SOURCE_DATE_EPOCH}")
    string(TIMESTAMP a_created "%Y-%m-%dT%H:%M:%SZ" UTC)
    unset(ENV{SOURCE_DATE_EPOCH})
endif()
