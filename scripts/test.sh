#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   build/       g++, all tests (unit, net, peer, ...)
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
# the clone that compiled it first, which only a debugger notices.
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# The test programs share a precompiled header; ccache caches it and the objects made with it only
# when it may ignore the header's time stamps (it still hashes the header's content).
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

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

# Each configuration is configured first; then the builds and test runs go in this order, each
# build after the first running at the lowest priority beside the previous configuration's tests:
#   build g++ | test g++ + build ASan/UBSan | test ASan/UBSan + build TSan | test TSan
# Tests spend much of their time waiting on peers, timers and sockets; the next build takes that
# idle time and yields the processor whenever a test wants it.
configure() {  # dir, cmake args...
  local dir=$1; shift
  echo "=== configure $dir $*"
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DVXL_WERROR=ON "$@" >"$ROOT/$dir.configure.log" 2>&1 ||
    { cat "$ROOT/$dir.configure.log"; return 1; }
}

declare -A BUILD_TARGETS=() TEST_LABELS=() BUILD_OK=()
build() {  # dir; writes the phase time to $dir.build-time
  local dir=$1 started=$SECONDS
  local args=(--build "$ROOT/$dir" -j "$JOBS")
  for t in ${BUILD_TARGETS[$dir]}; do args+=(--target "$t"); done
  cmake "${args[@]}"
  local rc=$?
  echo $((SECONDS - started)) >"$ROOT/$dir.build-time"
  return $rc
}

start_background_build() {  # dir
  echo "=== build $1 (beside the tests, at the lowest priority; its output: $1.build.log)"
  nice -n 19 bash -c "$(declare -f build); $(declare -p ROOT JOBS BUILD_TARGETS); build $1" \
    >"$ROOT/$1.build.log" 2>&1 &
  BG_PID=$!
}

finish_background_build() {  # dir
  if wait "$BG_PID"; then
    BUILD_OK[$1]=1
  else
    tail -n 60 "$ROOT/$1.build.log"
    echo "=== build $1 failed"
    status=1
  fi
  PHASES+=("$(printf '%-28s %5d s (beside the tests before it)' "build $1" "$(cat "$ROOT/$1.build-time")")")
}

run_tests() {  # dir
  local dir=$1 started=$SECONDS
  echo "=== test $dir"
  local args=(--test-dir "$ROOT/$dir" --output-on-failure -j "$JOBS" --timeout 900
              --output-junit "$ROOT/$dir/ctest-results.xml")
  if [ -n "${TEST_LABELS[$dir]}" ]; then args+=(-L "${TEST_LABELS[$dir]}"); fi
  ctest "${args[@]}" || status=1
  PHASES+=("$(printf '%-28s %5d s' "test $dir" $((SECONDS - started)))")
  SLOWEST+=("=== ten slowest tests of $dir (s)" "$(slowest "$ROOT/$dir/ctest-results.xml")")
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
# The sanitizer builds are at -O1: it compiles about as fast as -O0 and the instrumented tests run
# several times faster; asserts stay on in the ASan+UBSan build.
LEAN_DEBUG_SAN=(-DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1")
LEAN_DEBUG_TSAN=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
CONFIGS=(build)
configure build "${LEAN_DEBUG[@]}" || status=1
BUILD_TARGETS[build]="" TEST_LABELS[build]=""
if [ "${VXL_QUICK:-0}" != "1" ]; then
  CONFIGS+=(build-san build-tsan)
  configure build-san -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSANITIZE=address,undefined -DVXL_FUZZ=ON -DVXL_FUZZ_SECONDS="${VXL_FUZZ_SECONDS:-10}" -DVXL_BENCH=OFF \
    "${LEAN_DEBUG_SAN[@]}" || status=1
  BUILD_TARGETS[build-san]="vxl_label_unit vxl_label_fuzz" TEST_LABELS[build-san]='^(unit|fuzz)$'
  configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread -DVXL_BENCH=OFF \
    "${LEAN_DEBUG_TSAN[@]}" || status=1
  BUILD_TARGETS[build-tsan]="vxl_label_tsan" TEST_LABELS[build-tsan]='^tsan$'
fi
phase_done "configure"

if [ $status -eq 0 ]; then
  echo "=== build build"
  build build && BUILD_OK[build]=1 || status=1
  PHASES+=("$(printf '%-28s %5d s' "build build" "$(cat "$ROOT/build.build-time")")")
  for i in "${!CONFIGS[@]}"; do
    dir=${CONFIGS[$i]} next=${CONFIGS[$((i + 1))]:-}
    [ -n "$next" ] && start_background_build "$next"
    if [ -n "${BUILD_OK[$dir]:-}" ]; then
      if [ "$dir" = build-tsan ]; then
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_tests "$dir"
      else
        run_tests "$dir"
      fi
    fi
    [ -n "$next" ] && finish_background_build "$next"
  done
fi

[ ${#SLOWEST[@]} -ne 0 ] && printf '%s\n' "${SLOWEST[@]}"
echo "=== phase times"
printf '%s\n' "${PHASES[@]}"
command -v ccache >/dev/null && ccache --show-stats 2>/dev/null | grep -Ei 'hits|misses' | head -3
exit $status
