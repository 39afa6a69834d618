# SPDX-License-Identifier: MIT
# Warnings for the project's own targets only; third-party code keeps its own flags.
function(project_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion
                                             -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
                                             -Wunused -Woverloaded-virtual -Wnull-dereference
                                             -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
    # GCC 12 reports false -Wrestrict overlaps inside libstdc++'s string
    # concatenation at -O3 (GCC bug 105651); the warning says nothing about our code.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(PROJECT_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# C targets (examples, the public header's C check) cannot take the C++-only flags.
function(project_warnings_c target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
    if(PROJECT_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# Links of the project's shared libraries: every symbol defined, so a missing
# one fails the build instead of the first program that loads the library.
# clang leaves a sanitizer's runtime out of shared libraries (the program
# brings it), so a sanitized clang build cannot ask that; there a C program
# that links the library also needs the runtime's C++ part and the C++
# library under it, which a C link leaves out (only inside this build: an
# installed package never asks for them).
function(project_shared_library target)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
        target_link_options(${target} INTERFACE
                            $<BUILD_INTERFACE:$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime>>)
        target_link_libraries(${target} INTERFACE $<BUILD_INTERFACE:$<$<LINK_LANGUAGE:C>:stdc++>>)
    else()
        target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
endfunction()
