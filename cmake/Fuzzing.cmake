# SPDX-License-Identifier: MIT
# project_fuzzer(name SOURCES ... LIBS ... SEEDS dir)
# Builds a libFuzzer target under the fuzz preset and registers a bounded run
# of it as a test labelled "fuzz": FUZZ_SECONDS (default 60) of fuzzing that
# starts from SEEDS, the fuzzer's committed corpus. Every run first replays
# each input there, so a finding once added to it (finding_*) is checked at the
# start of every run instead of turning up at random. Any finding fails the test
# and leaves its input in the build folder; new coverage goes to a corpus there.
function(project_fuzzer name)
    cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
    if(NOT BUILD_FUZZERS)
        return()
    endif()
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    add_dependencies(fuzzers ${name})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-work)
    file(MAKE_DIRECTORY ${work}/corpus ${work}/findings)
    add_test(NAME ${name}
             COMMAND sh -c "exec \"$0\" -max_total_time=\${FUZZ_SECONDS:-60} -timeout=10 -rss_limit_mb=2048 -artifact_prefix=${work}/findings/ -print_final_stats=1 ${work}/corpus \"$1\""
                     $<TARGET_FILE:${name}> ${F_SEEDS})
    set_tests_properties(${name} PROPERTIES LABELS "fuzz")
endfunction()
