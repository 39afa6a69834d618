# SPDX-License-Identifier: MIT
# Adds every immediate subfolder of the current folder that has a CMakeLists.txt,
# so each area of the tree can add its own tests, benchmarks or fuzzers without
# editing a shared list. EXCEPT names folders the caller adds itself.
function(add_present_subdirectories)
    cmake_parse_arguments(A "" "" "EXCEPT" ${ARGN})
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(child IN_LIST A_EXCEPT)
            continue()
        endif()
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
           AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()
