# SPDX-License-Identifier: MIT
# project_program(name SOURCES ... [LIBS ...] [NEEDS target...] [PATHS target...]
#                 [INCLUDES dir...] [DEFINES def...] [DEPENDS target...])
# An executable of the tests or benchmarks. It is skipped when a target named
# in NEEDS or PATHS is not part of this build (a tree without the GUI, say).
# Each PATHS target is also built first and its file named to the code as
# <TARGET>_PATH (cardsim -> CARDSIM_PATH, linnet-ttyd -> LINNET_TTYD_PATH).
#
# project_test(name <as project_program> [RUN arg...] [TEST_NAME name]
#              [LABELS ...] [ENVIRONMENT ...] [TIMEOUT s] [SKIP_RETURN_CODE n]
#              [SERIAL] [QT])
# project_test(name COMMAND command arg... [NEEDS target...] [LABELS ...] ...)
# The same, registered as a test: each GoogleTest case on its own, or with RUN
# one test that runs the program with those arguments (TEST_NAME, default the
# program's name). With COMMAND no program is built: the test runs that
# command (a script, say). SERIAL runs it alone (network namespaces, timing); QT runs
# it on the offscreen platform; the label "sanitize" also adds it to the
# sanitizer_tests target that the sanitizer presets build.
#
# Whether a target exists is only known for folders added so far. Every skip
# is remembered and checked once the whole tree is configured: a target that
# turns up later is an error, so no test quietly depends on folder order.

set(_PROJECT_PROGRAM_ONE TEST_NAME TIMEOUT SKIP_RETURN_CODE)
set(_PROJECT_PROGRAM_MULTI SOURCES LIBS NEEDS PATHS INCLUDES DEFINES DEPENDS RUN COMMAND LABELS ENVIRONMENT)

# Sets <out> to TRUE when every target exists; records the ones that do not.
function(project_targets_present out who)
    set(present TRUE)
    foreach(t IN LISTS ARGN)
        if(NOT TARGET ${t})
            set(present FALSE)
            set_property(GLOBAL APPEND PROPERTY PROJECT_SKIPPED_FOR "${t}:${who}")
        endif()
    endforeach()
    set(${out} ${present} PARENT_SCOPE)
endfunction()

function(_project_program name)
    cmake_parse_arguments(P "SERIAL;QT" "${_PROJECT_PROGRAM_ONE}" "${_PROJECT_PROGRAM_MULTI}" ${ARGN})
    project_targets_present(present ${name} ${P_NEEDS} ${P_PATHS})
    set(${name}_CREATED ${present} PARENT_SCOPE)
    if(NOT present)
        return()
    endif()
    add_executable(${name} ${P_SOURCES})
    target_link_libraries(${name} PRIVATE ${P_LIBS})
    target_include_directories(${name} PRIVATE ${P_INCLUDES})
    target_compile_definitions(${name} PRIVATE ${P_DEFINES})
    foreach(t IN LISTS P_PATHS)
        string(MAKE_C_IDENTIFIER ${t} id)
        string(TOUPPER ${id} id)
        target_compile_definitions(${name} PRIVATE ${id}_PATH="$<TARGET_FILE:${t}>")
        add_dependencies(${name} ${t})
    endforeach()
    if(P_DEPENDS)
        add_dependencies(${name} ${P_DEPENDS})
    endif()
    project_warnings(${name})
endfunction()

function(project_program name)
    _project_program(${name} ${ARGN})
endfunction()

function(project_test name)
    cmake_parse_arguments(P "SERIAL;QT" "${_PROJECT_PROGRAM_ONE}" "${_PROJECT_PROGRAM_MULTI}" ${ARGN})
    if(P_COMMAND)
        project_targets_present(present ${name} ${P_NEEDS})
        if(NOT present)
            return()
        endif()
    else()
        _project_program(${name} ${ARGN})
        if(NOT ${name}_CREATED)
            return()
        endif()
    endif()
    if(P_QT)
        list(APPEND P_ENVIRONMENT QT_QPA_PLATFORM=offscreen)
    endif()
    # Written out as text: list values keep their items (LABELS "net;sanitize").
    set(props)
    foreach(prop IN ITEMS LABELS ENVIRONMENT TIMEOUT SKIP_RETURN_CODE)
        if(P_${prop})
            string(APPEND props " ${prop} \"${P_${prop}}\"")
        endif()
    endforeach()
    if(P_SERIAL)
        string(APPEND props " RUN_SERIAL TRUE")
    endif()
    if("sanitize" IN_LIST P_LABELS AND NOT P_COMMAND)
        add_dependencies(sanitizer_tests ${name} ${P_PATHS} ${P_DEPENDS})
    endif()

    if(P_COMMAND OR DEFINED P_RUN OR "RUN" IN_LIST P_KEYWORDS_MISSING_VALUES OR P_TEST_NAME)
        if(P_COMMAND)
            set(P_TEST_NAME ${name})
            add_test(NAME ${name} COMMAND ${P_COMMAND})
        else()
            if(NOT P_TEST_NAME)
                set(P_TEST_NAME ${name})
            endif()
            add_test(NAME ${P_TEST_NAME} COMMAND ${name} ${P_RUN})
        endif()
        foreach(prop IN ITEMS LABELS ENVIRONMENT TIMEOUT SKIP_RETURN_CODE)
            if(P_${prop})
                set_tests_properties(${P_TEST_NAME} PROPERTIES ${prop} "${P_${prop}}")
            endif()
        endforeach()
        if(P_SERIAL)
            set_tests_properties(${P_TEST_NAME} PROPERTIES RUN_SERIAL TRUE)
        endif()
        return()
    endif()

    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
    # Properties given to gtest_discover_tests lose all but the first item of
    # a list (CMake 3.25), so they are set from a file once the cases are known.
    if(props)
        set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
        file(WRITE ${file}
             "foreach(t IN LISTS ${name}_TESTS)\n"
             "  set_tests_properties(\"\${t}\" PROPERTIES${props})\n"
             "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
    endif()
endfunction()

# Run once the whole tree is configured (see the top of this file).
function(project_check_skips)
    get_property(skips GLOBAL PROPERTY PROJECT_SKIPPED_FOR)
    foreach(entry IN LISTS skips)
        string(REPLACE ":" ";" parts "${entry}")
        list(GET parts 0 t)
        list(GET parts 1 who)
        if(TARGET ${t})
            message(FATAL_ERROR "${who} was left out because ${t} did not exist yet; "
                                "${t} is defined in a folder added after ${who}'s")
        endif()
    endforeach()
endfunction()
