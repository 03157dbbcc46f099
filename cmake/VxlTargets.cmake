# Helpers every folder uses to declare its tests, fuzz targets and benchmarks.
include(GoogleTest)

# Subfolders that hold their own CMakeLists.txt, added in name order.
function(vxl_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Sets OUT to TRUE when every library named is a target of this build. A benchmark or fuzz
# target of a folder left out by VXL_ONLY is skipped instead of failing the configure.
function(vxl_libs_present out)
  foreach(lib IN LISTS ARGN)
    if(NOT TARGET ${lib})
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# Each test label gets a target "vxl_label_<label>" that builds just the programs carrying it, so a
# configuration that runs only some labels (the sanitizer builds) compiles only what it runs.
function(vxl_note_label_targets target)
  foreach(label IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY VXL_LABEL_TARGETS_${label} ${target})
    set_property(GLOBAL APPEND PROPERTY VXL_LABELS ${label})
  endforeach()
endfunction()

# Called once at the end of the root CMakeLists.txt.
function(vxl_add_label_targets)
  get_property(labels GLOBAL PROPERTY VXL_LABELS)
  if(labels)
    list(REMOVE_DUPLICATES labels)
  endif()
  foreach(label IN LISTS labels)
    get_property(targets GLOBAL PROPERTY VXL_LABEL_TARGETS_${label})
    add_custom_target(vxl_label_${label})
    add_dependencies(vxl_label_${label} ${targets})
  endforeach()
endfunction()

# vxl_add_test(NAME SOURCES a.cpp b.cpp LIBS lib... LABELS unit net peer tsan ... [TIMEOUT s] [SERIAL] [NO_UNITY]
#              [SLOW regex])
# One GoogleTest binary; every test case becomes a CTest test carrying the labels. A program is
# labelled by what it needs, so that it runs only where it can find something (scripts/test.sh):
#   unit  - nothing outside the program: ASan+UBSan (and g++ in a developer's own build)
#   peer  - runs an outside program (ffmpeg-made media, curl, gssdp-discover, openssl ...): g++ only
#   net   - network namespaces (root): g++ only
#   tsan  - the code under test runs threads: also under ThreadSanitizer, whatever else it carries
# A program whose cases mix a slow peer comparison with fast unit cases is two programs.
# SLOW names the cases that take tens of seconds: a parallel run starts them first (CTest's COST),
# so that none of them begins last and runs on alone while the other cores wait.
set(VXL_TEST_LABELS "" CACHE STRING
    "Labels whose test programs this configuration builds by default and runs (empty: every label)")
option(VXL_TESTS_UNOPTIMIZED "Compile the test programs' own sources without optimisation" ON)
# GoogleTest and GoogleMock are a hundred thousand lines of headers, parsed again by each of the
# two hundred test sources: that was a third of a clean build. They are precompiled once, in a
# small program compiled with the test programs' own flags, and every test program reuses it.
option(VXL_TEST_PCH "Precompile the GoogleTest headers once for every test program" ON)
function(vxl_test_pch_host)
  if(NOT VXL_TESTS OR NOT VXL_TEST_PCH OR TARGET vxl_test_pch_host)
    return()
  endif()
  add_executable(vxl_test_pch_host ${PROJECT_SOURCE_DIR}/cmake/test_pch_host.cpp)
  target_link_libraries(vxl_test_pch_host PRIVATE GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  if(VXL_TESTS_UNOPTIMIZED)
    target_compile_options(vxl_test_pch_host PRIVATE -O0)
  endif()
  target_precompile_headers(vxl_test_pch_host PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  # Without a time stamp inside, a cached copy of the header is as good as a new one (ccache).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(vxl_test_pch_host PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

function(vxl_add_test name)
  if(NOT VXL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL;NO_UNITY" "TIMEOUT;SLOW" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  # vxl_testing_wait: every test's waits have a bound (<vxl/testing/wait.h>).
  target_link_libraries(${name} PRIVATE ${T_LIBS} vxl_testing_wait GTest::gmock GTest::gtest GTest::gtest_main
                                        Threads::Threads)
  # A program of one source gains nothing from a unity source, and there g++ takes its fixtures
  # in an anonymous namespace for subobjects of another file's type (subobject-linkage).
  list(LENGTH T_SOURCES source_count)
  if(T_NO_UNITY OR source_count LESS 2)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  # Test programs hold assertions and fixtures, not the code under test (that comes from the
  # libraries, optimised as the build type says). Optimising the expanded GoogleTest macros
  # doubles their compile time and buys nothing.
  if(VXL_TESTS_UNOPTIMIZED)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  vxl_test_pch_host()
  if(TARGET vxl_test_pch_host)
    target_precompile_headers(${name} REUSE_FROM vxl_test_pch_host)
  endif()
  vxl_note_label_targets(${name} ${T_LABELS})
  # A configuration that runs only some labels (VXL_TEST_LABELS) leaves the other programs out
  # of its default build and registers none of their tests.
  if(VXL_TEST_LABELS)
    set(wanted FALSE)
    foreach(label IN LISTS T_LABELS)
      if(label IN_LIST VXL_TEST_LABELS)
        set(wanted TRUE)
      endif()
    endforeach()
    if(NOT wanted)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      return()
    endif()
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_LIST ${name}_TESTS
    PROPERTIES ${props})
  # gtest_discover_tests flattens a list-valued property ("unit;tsan"), so the labels are set by a
  # script that runs after the discovered tests are declared.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "if(DEFINED ${name}_TESTS)\n"
    "  foreach(t IN LISTS ${name}_TESTS)\n"
    "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
    "  endforeach()\n")
  if(T_SLOW)
    file(APPEND ${label_script}
      "  foreach(t IN LISTS ${name}_TESTS)\n"
      "    if(t MATCHES \"${T_SLOW}\")\n"
      "      set_tests_properties(\"\${t}\" PROPERTIES COST 1000)\n"
      "    endif()\n"
      "  endforeach()\n")
  endif()
  file(APPEND ${label_script}
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# vxl_add_fuzzer(NAME SOURCES ... LIBS ... [CORPUS dir] [RUNS n])
# Built only with -DVXL_FUZZ=ON under clang; a short run over the seed corpus is a CTest test labelled fuzz,
# bounded by VXL_FUZZ_SECONDS of wall time so that CI time does not grow with the slowest target.
set(VXL_FUZZ_SECONDS 30 CACHE STRING "wall-time bound of each fuzz target's CTest run")
function(vxl_add_fuzzer name)
  if(NOT VXL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS;RUNS" "SOURCES;LIBS" ${ARGN})
  vxl_libs_present(present ${F_LIBS})
  if(NOT present)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${name} ${F_SOURCES})
  vxl_note_label_targets(${name} fuzz)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(F_CORPUS)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DSEEDS=${F_CORPUS} -DWORK=${work} -DRUNS=${F_RUNS}
              -DSECONDS=${VXL_FUZZ_SECONDS}
              -P ${PROJECT_SOURCE_DIR}/cmake/RunFuzzer.cmake)
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600 COST 500)  # runs to its time bound: start early
  endif()
endfunction()

# In the fuzz configuration every library of the build is compiled with coverage
# instrumentation (-fsanitize=fuzzer-no-link), so that libFuzzer sees the branches of the code
# under test and not only those of its harness. Every program links the matching runtime.
# Called once by the root CMakeLists.txt after all folders are added.
function(vxl_instrument_libraries_for_fuzzing)
  if(NOT VXL_FUZZ)
    return()
  endif()
  set(dirs ${PROJECT_SOURCE_DIR})
  set(count 0)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(kind ${t} TYPE)
      if(kind MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        target_compile_options(${t} PRIVATE -fsanitize=fuzzer-no-link)
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
  endwhile()
  message(STATUS "Fuzz configuration: ${count} libraries instrumented for coverage")
endfunction()

# vxl_add_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program (not a test).
function(vxl_add_bench name)
  if(NOT VXL_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  vxl_libs_present(present ${B_LIBS})
  if(NOT present)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
