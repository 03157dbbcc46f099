#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   build/       g++ -O2: every library, program and benchmark, and the tests labelled peer and net
#                (with VXL_QUICK=1 every test)
#   build-san/   clang -O1 with AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets built;
#                builds and runs the tests labelled unit and a short run of every fuzz target
#   build-tsan/  g++ -O1 with ThreadSanitizer; builds and runs the tests labelled tsan
# Each test program runs where it can find something: peer (outside programs) and net (namespaces)
# only in the g++ build, unless also labelled tsan; see cmake/VxlTargets.cmake.
# Every configuration treats warnings as errors. ccache keeps its cache outside the clone
# (CCACHE_DIR, default ~/.cache/vesk-ccache), so a second run on the same machine is quick.
# VXL_QUICK=1 skips the two sanitizer configurations (for a quick local loop).
# VXL_FUZZ_SECONDS bounds each fuzz target's regression run (default 10; longer campaigns are run apart).
# The exit status is the tests'; the time of each phase and the ten slowest tests of each
# configuration are printed at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vesk-ccache}
export CCACHE_BASEDIR=$ROOT
# Without this, ccache hashes the working folder into every -g compile, and a clone at another
# path would never hit the cache. The price: a cached object's debug info may name the folder of
# the clone that compiled it first, which only a debugger notices. The unity batches that CMake
# writes name their sources by absolute path, so those hit only for a clone at the same path.
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# The test programs share a precompiled header; ccache caches it and the objects made with it only
# when it may ignore the header's time stamps (it still hashes the header's content).
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Depend mode hashes the headers the compiler's -MD output names instead of running the
# preprocessor once more for each compile: a miss (every compile of an empty cache) costs about a
# tenth less.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}

declare -a PHASES=()
phase_start=$SECONDS
phase_done() {  # name
  PHASES+=("$(printf '%-28s %5d s' "$1" $((SECONDS - phase_start)))")
  phase_start=$SECONDS
}

bash scripts/install-deps.sh || { echo "install-deps failed"; exit 1; }
phase_done "install-deps"

status=0
echo "=== format"
bash scripts/check-format.sh || { echo "format check failed: run scripts/check-format.sh --fix"; status=1; }
phase_done "format check"
echo "=== include/ folders hold only interfaces"
python3 scripts/check-include-dirs.py || status=1

# Each configuration is configured first. The g++ build then runs alone; its tests start as soon as
# it is done, and beside them the other configurations build one after the other at the lowest
# priority. Each configuration's tests start as soon as its own build is done, beside whatever
# still runs:
#   build g++ | test g++ ...............
#             | build ASan/UBSan (nice) | test ASan/UBSan .......
#                                       | build TSan (nice) | test TSan
# Tests spend about half their time waiting on peers, timers and sockets; the builds take that idle
# time and yield the processor whenever a test wants it. With a filled compiler cache the builds are
# short and the three test runs go side by side. Each test run writes its output to DIR.test.log;
# the logs are printed in order once everything has ended.
configure() {  # dir, cmake args...
  local dir=$1; shift
  echo "=== configure $dir $*"
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DVXL_WERROR=ON "$@" >"$ROOT/$dir.configure.log" 2>&1 ||
    { cat "$ROOT/$dir.configure.log"; return 1; }
}

declare -A BUILD_TARGETS=() TEST_LABELS=()
build() {  # dir; writes its time to DIR.build-time
  local dir=$1 started=$SECONDS
  local args=(--build "$ROOT/$dir" -j "$JOBS")
  for t in ${BUILD_TARGETS[$dir]}; do args+=(--target "$t"); done
  cmake "${args[@]}"
  local rc=$?
  echo $((SECONDS - started)) >"$ROOT/$dir.build-time"
  return $rc
}

run_tests() {  # dir; writes its time to DIR.test-time and its status to DIR.test-status
  local dir=$1 started=$SECONDS
  # Twice as many tests as processors: many wait on peers, timers and sockets, and the tests of
  # the last build run alone at the end (the stress run proves they hold under that load).
  local args=(--test-dir "$ROOT/$dir" --output-on-failure -j $((JOBS * 2)) --timeout 900
              --output-junit "$ROOT/$dir/ctest-results.xml")
  if [ -n "${TEST_LABELS[$dir]}" ]; then args+=(-L "${TEST_LABELS[$dir]}"); fi
  if [ "$dir" = build-tsan ]; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest "${args[@]}"
  else
    ctest "${args[@]}"
  fi
  echo $? >"$ROOT/$dir.test-status"
  echo $((SECONDS - started)) >"$ROOT/$dir.test-time"
}

declare -a TEST_PIDS=()
start_tests() {  # dir
  echo "=== test $1 (output: $1.test.log)"
  rm -f "$ROOT/$1.test-status"
  run_tests "$1" >"$ROOT/$1.test.log" 2>&1 &
  TEST_PIDS+=($!)
}

declare -a SLOWEST=()
slowest() {  # junit file
  python3 - "$1" <<'PY' 2>/dev/null
import sys, xml.etree.ElementTree as ET
cases = [(float(c.get("time", 0)), c.get("name")) for c in ET.parse(sys.argv[1]).iter("testcase")]
for t, name in sorted(cases, reverse=True)[:10]:
    print(f"{t:8.1f}  {name}")
PY
}

# Line tables (-g1) are enough for the sanitizer reports of a failing run and halve the debug-info
# cost. The g++ build prints no backtrace at all, so it has none (about a sixth of its compile
# time); it keeps -O2, whose warnings the other builds would miss. A developer's own build keeps
# full -g.
LEAN_DEBUG=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG")
# The sanitizer builds are at -O1: clang compiles about a third slower than at -O0, but the
# instrumented tests run much faster and overlap the next build; asserts stay on in ASan+UBSan.
LEAN_DEBUG_SAN=(-DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1")
LEAN_DEBUG_TSAN=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
# Each test program runs where it can find something. A plain run of a unit test finds nothing
# that its ASan+UBSan run would not, so the g++ build leaves the unit programs to the sanitizer
# build and runs what only it can: outside programs (peer) and namespaces (net). A quick run has
# no sanitizer build and keeps every label.
GPP_LABELS=(-DVXL_TEST_LABELS="peer;net")
[ "${VXL_QUICK:-0}" = "1" ] && GPP_LABELS=(-DVXL_TEST_LABELS=)
# The configurations are configured side by side: each configure is mostly one process waiting on
# small compiler checks.
CONFIGS=(build)
declare -A CONFIGURE_PIDS=()
configure_bg() {  # dir, cmake args...
  configure "$@" &
  CONFIGURE_PIDS[$1]=$!
}
configure_bg build "${LEAN_DEBUG[@]}" "${GPP_LABELS[@]}"
BUILD_TARGETS[build]="" TEST_LABELS[build]=""
if [ "${VXL_QUICK:-0}" != "1" ]; then
  CONFIGS+=(build-san build-tsan)
  configure_bg build-san -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSANITIZE=address,undefined -DVXL_FUZZ=ON -DVXL_FUZZ_SECONDS="${VXL_FUZZ_SECONDS:-10}" -DVXL_BENCH=OFF \
    "${LEAN_DEBUG_SAN[@]}"
  BUILD_TARGETS[build-san]="vxl_label_unit vxl_label_fuzz" TEST_LABELS[build-san]='^(unit|fuzz)$'
  configure_bg build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread -DVXL_BENCH=OFF \
    "${LEAN_DEBUG_TSAN[@]}"
  BUILD_TARGETS[build-tsan]="vxl_label_tsan" TEST_LABELS[build-tsan]='^tsan$'
fi
# A build without tests must configure too (a packager's build); only configured, not built.
configure_bg build-notests -DVXL_TESTS=OFF
configured=0
for dir in "${!CONFIGURE_PIDS[@]}"; do
  if ! wait "${CONFIGURE_PIDS[$dir]}"; then
    if [ "$dir" = build-notests ]; then
      echo "=== configure with -DVXL_TESTS=OFF failed"
      status=1
    else
      configured=1
    fi
  fi
done
phase_done "configure"
[ $configured -eq 0 ] || status=1

if [ $configured -eq 0 ]; then
  for i in "${!CONFIGS[@]}"; do
    dir=${CONFIGS[$i]}
    if [ "$i" -eq 0 ]; then
      echo "=== build $dir"
      build "$dir"
    else
      echo "=== build $dir (beside the tests, at the lowest priority; output: $dir.build.log)"
      nice -n 19 bash -c "$(declare -f build); $(declare -p ROOT JOBS BUILD_TARGETS); build $dir" \
        >"$ROOT/$dir.build.log" 2>&1
    fi
    if [ $? -eq 0 ]; then
      start_tests "$dir"
      if [ "$dir" = build ]; then
        echo "=== each shared library's code once in a process"
        bash scripts/check-shared-exports.sh build || status=1
      fi
    else
      [ "$i" -ne 0 ] && tail -n 80 "$ROOT/$dir.build.log"
      echo "=== build $dir failed"
      status=1
    fi
    PHASES+=("$(printf '%-28s %5d s' "build $dir" "$(cat "$ROOT/$dir.build-time")")")
  done
  wait "${TEST_PIDS[@]}"
  for dir in "${CONFIGS[@]}"; do
    [ -f "$ROOT/$dir.test.log" ] || continue
    echo "=== test $dir"
    cat "$ROOT/$dir.test.log"
    [ "$(cat "$ROOT/$dir.test-status" 2>/dev/null)" = 0 ] || status=1
    PHASES+=("$(printf '%-28s %5d s' "test $dir" "$(cat "$ROOT/$dir.test-time" 2>/dev/null)")")
    SLOWEST+=("=== ten slowest tests of $dir (s)" "$(slowest "$ROOT/$dir/ctest-results.xml")")
  done
fi
PHASES+=("$(printf '%-28s %5d s' "whole run" "$SECONDS")")

[ ${#SLOWEST[@]} -ne 0 ] && printf '%s\n' "${SLOWEST[@]}"
echo "=== phase times"
printf '%s\n' "${PHASES[@]}"
command -v ccache >/dev/null && ccache --show-stats 2>/dev/null | grep -Ei 'hits|misses' | head -3
exit $status
