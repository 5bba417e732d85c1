# A stand-in for pd.cmake, the Pd organisation's CMake module, with the two
# functions bryl~'s CMakeLists.txt calls where a host has included it, in the
# form its public documentation gives them:
#   pd_add_external(OBJECT_NAME SOURCES... [TARGET NAME] [CXX_FLAGS ...] [C_FLAGS ...])
#   pd_add_datafile(TARGET FILE)
# The module it makes is named as Pd looks for it (.pd_linux, or
# .linux-amd64-64.so for PD_FLOATSIZE 64) and built against PD_SOURCES_PATH;
# on purpose, it also puts -ffast-math on the target's compile and link
# lines, which bryl~'s own target flags must undo.  Each call is written into
# pd_add_external.txt and pd_add_datafile.txt in the build folder, so that
# tests/cmake/run can see the tree used these functions.
set(PD_FLOATSIZE 32 CACHE STRING "float size")
file(WRITE "${CMAKE_BINARY_DIR}/pd_add_external.txt" "")
file(WRITE "${CMAKE_BINARY_DIR}/pd_add_datafile.txt" "")

function(pd_add_external name)
    cmake_parse_arguments(ARG "" "TARGET" "CXX_FLAGS;C_FLAGS" ${ARGN})
    set(target "${ARG_TARGET}")
    if(NOT target)
        string(REPLACE "~" "_tilde" target "${name}")
    endif()
    add_library(${target} MODULE ${ARG_UNPARSED_ARGUMENTS})
    set(suffix ".pd_linux")
    if(PD_FLOATSIZE EQUAL 64)
        set(suffix ".linux-amd64-64.so")
    endif()
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${name}" SUFFIX "${suffix}"
                          LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/externals")
    target_include_directories(${target} PRIVATE "${PD_SOURCES_PATH}")
    if(PD_FLOATSIZE EQUAL 64)
        target_compile_definitions(${target} PRIVATE PD_FLOATSIZE=64)
    endif()
    target_compile_options(${target} PRIVATE -ffast-math ${ARG_CXX_FLAGS})
    target_link_options(${target} PRIVATE -ffast-math)
    file(APPEND "${CMAKE_BINARY_DIR}/pd_add_external.txt" "${name} ${target}\n")
endfunction()

function(pd_add_datafile target file)
    file(APPEND "${CMAKE_BINARY_DIR}/pd_add_datafile.txt" "${target} ${file}\n")
endfunction()
