# Short fuzz run: copies the seed corpus into a work folder and runs the fuzzer over it, for RUNS
# inputs or SECONDS of wall time, whichever ends first (a regression run; long campaigns are run apart).
# The seed is fixed so that a run that fails can be repeated; the fuzzer's progress lines go to a
# log and only its end (where the report is) is shown when it fails.
# The per-input timeout only catches hangs, the run's length being bounded by SECONDS. The
# heaviest seeds reach the parsers' size bounds on purpose (the XML reader's 65,536 nodes, four
# readers deep) and take about 3.5 s each under ASan on an idle machine; on two loaded cores one
# came past the 10 s the timeout used to be, so it leaves room for about fifteen times that.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB seeds ${SEEDS}/*)
if(seeds)
  file(COPY ${seeds} DESTINATION ${WORK})
endif()
set(log ${WORK}.log)
execute_process(COMMAND ${FUZZER} -seed=1 -runs=${RUNS} -max_total_time=${SECONDS} -max_len=65536 -timeout=60
                        -rss_limit_mb=2048 -print_funcs=0 -artifact_prefix=${WORK}- ${WORK}
                RESULT_VARIABLE rc OUTPUT_FILE ${log} ERROR_FILE ${log})
if(NOT rc EQUAL 0)
  file(READ ${log} text)
  string(LENGTH "${text}" length)
  if(length GREATER 12000)
    math(EXPR from "${length} - 12000")
    string(SUBSTRING "${text}" ${from} -1 text)
  endif()
  message("${text}")
  message(FATAL_ERROR "fuzzer ${FUZZER} failed with ${rc} (whole output: ${log})")
endif()
