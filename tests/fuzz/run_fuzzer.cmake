# Runs one fuzz target: first every seed and every kept regression input
# once, then a time-boxed run from them into a scratch corpus. A crash leaves
# its input in WORK; keep it in regressions/<target>/ once mended.
#   cmake -DFUZZER=... -DSEEDS=... -DREGRESSIONS=... -DWORK=... -DSECONDS=... -P run_fuzzer.cmake
# KUVLOG_FUZZ_SECONDS in the environment of ctest makes a longer run.
if(DEFINED ENV{KUVLOG_FUZZ_SECONDS})
  set(SECONDS $ENV{KUVLOG_FUZZ_SECONDS})
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
set(inputs ${SEEDS})
if(EXISTS ${REGRESSIONS})
  list(APPEND inputs ${REGRESSIONS})
endif()

execute_process(COMMAND ${FUZZER} -runs=0 -artifact_prefix=${WORK}/ ${inputs}
                RESULT_VARIABLE replayed)
if(NOT replayed EQUAL 0)
  message(FATAL_ERROR "a seed or regression input fails (${replayed}); its input is in ${WORK}")
endif()

execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
                        -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus ${inputs}
                RESULT_VARIABLE fuzzed)
if(NOT fuzzed EQUAL 0)
  file(GLOB found ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-* ${WORK}/oom-*)
  message(FATAL_ERROR "the fuzzer found a failing input (${fuzzed}): ${found}\n"
                      "Mend the fault, then keep the input in ${REGRESSIONS}/.")
endif()
