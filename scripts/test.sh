#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   build/       g++, all tests (unit, net, peer, ...)
#   build-san/   clang with AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets built;
#                runs the unit and tsan labels and a short run of every fuzz target
#   build-tsan/  g++ with ThreadSanitizer; runs the tests labelled tsan
# VXL_QUICK=1 skips the two sanitizer configurations (for a quick local loop).
# The exit status is the tests'.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)

bash scripts/install-deps.sh || { echo "install-deps failed"; exit 1; }

status=0
echo "=== format"
bash scripts/check-format.sh || { echo "format check failed: run scripts/check-format.sh --fix"; status=1; }
run_config() {  # dir, ctest label regex ("" for all), cmake args...
  local dir=$1 labels=$2; shift 2
  echo "=== configure $dir $*"
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" || { status=1; return; }
  echo "=== build $dir"
  cmake --build "$ROOT/$dir" -j "$JOBS" || { status=1; return; }
  echo "=== test $dir"
  local args=(--test-dir "$ROOT/$dir" --output-on-failure -j "$JOBS" --timeout 900)
  if [ -n "$labels" ]; then args+=(-L "$labels"); fi
  ctest "${args[@]}" || status=1
}

run_config build ""
if [ "${VXL_QUICK:-0}" != "1" ]; then
  run_config build-san '^(unit|tsan|fuzz)$' -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSANITIZE=address,undefined -DVXL_FUZZ=ON -DVXL_BENCH=OFF
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_config build-tsan '^tsan$' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread -DVXL_BENCH=OFF
fi
exit $status
