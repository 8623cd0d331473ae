# Where the program and what it reads beside itself live. The build tree has the installed layout
# under its own root, so that a tree built the plain way runs and updates as an installed one:
#   lib/velmorand-client/   the program, its network module, its password prompt, assets/
#   share/velmorand-client/ the shipped update key (when its setting is relative)
#   bin/velmorand-client    a launcher that starts the program by its full path
# What else is built (the dev server, benchmarks, tests) stays where CMake puts it.
set(VELMORAND_PROGRAM_DIR lib/velmorand-client)
set(VELMORAND_BUILD_PROGRAM_DIR ${CMAKE_BINARY_DIR}/${VELMORAND_PROGRAM_DIR})

# Puts TARGET in the build tree's program directory, beside the program.
function(velmorand_beside_program target)
    set_target_properties(${target} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${VELMORAND_BUILD_PROGRAM_DIR}
        LIBRARY_OUTPUT_DIRECTORY ${VELMORAND_BUILD_PROGRAM_DIR})
endfunction()

# The pictures the program reads from assets/ beside itself.
set(VELMORAND_ASSETS ${PROJECT_SOURCE_DIR}/assets/logo_velmorand.png
    ${PROJECT_SOURCE_DIR}/assets/logo_velmorand@2x.png)
