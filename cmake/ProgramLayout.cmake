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

# A module the program opens from beside itself: TARGET.so from SOURCES, linking LIBS. Only its
# entry point is exported: what it takes from our static libraries stays its own (the program has
# its own copies of some), and its calls between them bind inside it.
function(velmorand_program_module target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${target} MODULE ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    set_target_properties(${target} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    velmorand_beside_program(${target})
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic)
endfunction()

# The pictures the program reads from assets/ beside itself.
set(VELMORAND_ASSETS ${PROJECT_SOURCE_DIR}/assets/logo_velmorand.png
    ${PROJECT_SOURCE_DIR}/assets/logo_velmorand@2x.png)
