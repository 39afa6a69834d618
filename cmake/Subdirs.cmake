# SPDX-License-Identifier: MIT
# project_subdirectories(dir...)
# Adds the named subfolders of the current folder, in that order. A subfolder
# with a CMakeLists.txt that is not named is an error, so that tests,
# benchmarks or fuzzers in a new folder cannot be left out of the build unseen.
function(project_subdirectories)
    foreach(dir IN LISTS ARGN)
        add_subdirectory(${dir})
    endforeach()
    file(GLOB present LIST_DIRECTORIES false RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    foreach(file IN LISTS present)
        get_filename_component(dir ${file} DIRECTORY)
        if(NOT dir IN_LIST ARGN)
            message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir} has a CMakeLists.txt "
                                "but is not named in project_subdirectories()")
        endif()
    endforeach()
endfunction()
