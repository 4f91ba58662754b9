# An OCI image that holds nothing but this build's a:
# cmake --build BUILD --target image (a_image within another project).
# cmake/image.sh builds it, as it builds the container cases' own images.

find_program(A_CONTAINER_TOOL NAMES podman docker DOC "podman or docker, to build the image")

# The build's options file, one NAME=VALUE a line (per configuration, as a
# is): what image.sh builds, here, and what the suite's scripts read of the
# build, which tests/ adds; the project's CMakeLists.txt writes it once
# both are known. The container cases build their images from it too.
get_property(a_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
set(a_options "${PROJECT_BINARY_DIR}/$<$<BOOL:${a_multi_config}>:$<CONFIG>/>options")
set(a_options_lines "tool=${A_CONTAINER_TOOL}
binary=$<TARGET_FILE:a>
containerfile=${PROJECT_SOURCE_DIR}/Containerfile
tag=${A_IMAGE_TAG}
epoch=${A_SOURCE_DATE_EPOCH}
version=${PROJECT_VERSION}
description=${PROJECT_DESCRIPTION}
source_url=${a_source_url}
revision=${a_revision}
source=${PROJECT_SOURCE_DIR}
created=${a_created}
label=
iidfile=
")
if(A_CONTAINER_TOOL AND EXISTS "${A_CONTAINER_TOOL}")
    add_custom_target(a_image
        COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/image.sh" "${a_options}"
        DEPENDS a
        COMMENT "Building the image ${A_IMAGE_TAG} with ${A_CONTAINER_TOOL}"
        VERBATIM)
else()
    add_custom_target(a_image
        COMMAND ${CMAKE_COMMAND} -E echo "Cannot build the image: neither podman nor docker was found (A_CONTAINER_TOOL=${A_CONTAINER_TOOL}). Install one (Debian/Ubuntu: apt-get install podman, or docker.io) and configure again."
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
endif()
if(PROJECT_IS_TOP_LEVEL)
    add_custom_target(image)
    add_dependencies(image a_image)
endif()
