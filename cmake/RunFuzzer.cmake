# Short fuzz run: copies the seed corpus into a work folder and runs the fuzzer over it, for RUNS
# inputs or SECONDS of wall time, whichever ends first (a regression run; long campaigns are run apart).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB seeds ${SEEDS}/*)
if(seeds)
  file(COPY ${seeds} DESTINATION ${WORK})
endif()
execute_process(COMMAND ${FUZZER} -runs=${RUNS} -max_total_time=${SECONDS} -max_len=65536 -timeout=10 -rss_limit_mb=2048 ${WORK}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzzer ${FUZZER} failed with ${rc}")
endif()
