#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   build/       g++, all tests (unit, net, peer, ...)
#   build-san/   clang with AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets built;
#                builds and runs the unit and tsan labels and a short run of every fuzz target
#   build-tsan/  g++ with ThreadSanitizer; builds and runs the tests labelled tsan
# Every configuration treats warnings as errors. ccache keeps its cache outside the clone
# (CCACHE_DIR, default ~/.cache/vesk-ccache), so a second run on the same machine is quick.
# VXL_QUICK=1 skips the two sanitizer configurations (for a quick local loop).
# VXL_FUZZ_SECONDS bounds each fuzz target's regression run (default 10; longer campaigns are run apart).
# The exit status is the tests'; the time of each phase is printed at the end.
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

run_config() {  # dir, ctest label regex ("" for all), build targets ("" for all), cmake args...
  local dir=$1 labels=$2 targets=$3; shift 3
  echo "=== configure $dir $*"
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DVXL_WERROR=ON "$@" || { status=1; return; }
  echo "=== build $dir"
  local build=(--build "$ROOT/$dir" -j "$JOBS")
  for t in $targets; do build+=(--target "$t"); done
  cmake "${build[@]}" || { status=1; phase_done "build $dir"; return; }
  phase_done "build $dir"
  echo "=== test $dir"
  local args=(--test-dir "$ROOT/$dir" --output-on-failure -j "$JOBS" --timeout 900)
  if [ -n "$labels" ]; then args+=(-L "$labels"); fi
  ctest "${args[@]}" || status=1
  phase_done "test $dir"
}

# Line tables (-g1) are enough for the backtraces and sanitizer reports of a failing run and halve
# the debug-info cost; a developer's own build keeps full -g.
LEAN_DEBUG=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
LEAN_DEBUG_SAN=(-DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1")
run_config build "" "" "${LEAN_DEBUG[@]}"
if [ "${VXL_QUICK:-0}" != "1" ]; then
  run_config build-san '^(unit|tsan|fuzz)$' "vxl_label_unit vxl_label_tsan vxl_label_fuzz" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSANITIZE=address,undefined -DVXL_FUZZ=ON -DVXL_FUZZ_SECONDS="${VXL_FUZZ_SECONDS:-10}" -DVXL_BENCH=OFF \
    "${LEAN_DEBUG_SAN[@]}"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_config build-tsan '^tsan$' "vxl_label_tsan" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread -DVXL_BENCH=OFF "${LEAN_DEBUG[@]}"
fi

echo "=== phase times"
printf '%s\n' "${PHASES[@]}"
command -v ccache >/dev/null && ccache --show-stats 2>/dev/null | grep -Ei 'hits|misses' | head -3
exit $status
