#!/usr/bin/env bash
# Looks for tests that fail only sometimes: runs a built configuration's tests several times in
# random order, with more parallel jobs than cores, while stress-ng keeps every core busy, and
# prints every test that failed at least once (with how often). Run it before submitting a change,
# over the labels or tests the change touches.
#   scripts/stress-tests.sh [-b BUILD_DIR] [-n ROUNDS] [-j JOBS] [-L LABEL_REGEX] [-R NAME_REGEX]
# Defaults: build/ (configured here with every test when missing), 3 rounds, jobs = 3 x cores,
# every test. Only the test programs the filter selects are built (see below). Under taskset the cores are the ones the process may use. The build/ that scripts/test.sh
# leaves holds only the peer and net tests: the unit tests are in build-san/ (-b build-san).
# A failure found here is a fault to fix at its cause (a real-time wait, a shared file or port, an
# order between tests), never to retry away. The exit status is 1 when any test failed.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=$ROOT/build
ROUNDS=3
CORES=$(nproc)
JOBS=$((3 * CORES))
LABELS=""
NAMES=""
while getopts "b:n:j:L:R:h" opt; do
  case $opt in
    b) BUILD=$(realpath "$OPTARG") ;;
    n) ROUNDS=$OPTARG ;;
    j) JOBS=$OPTARG ;;
    L) LABELS=$OPTARG ;;
    R) NAMES=$OPTARG ;;
    *) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done

if ! command -v stress-ng >/dev/null; then
  bash scripts/install-deps.sh || { echo "stress-tests: installing the packages failed" >&2; exit 1; }
fi
if [ ! -f "$BUILD/build.ninja" ]; then
  if [ "$BUILD" != "$ROOT/build" ]; then
    echo "stress-tests: $BUILD is not a configured build folder" >&2
    exit 2
  fi
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vesk-ccache}
  export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DVXL_WERROR=ON || exit 1
fi
# Builds only the test programs the filter selects. With -R: the programs of the tests it matches
# (label filter applied), and the programs not built yet whose name it matches (their tests are
# listed only once they are built). With -L alone: that label's programs. No filter: everything.
filter=()
[ -n "$LABELS" ] && filter+=(-L "$LABELS")
[ -n "$NAMES" ] && filter+=(-R "$NAMES")
programs() {  # all|unbuilt, ctest filter args...; prints each selected test's program once
  local which=$1; shift
  ctest --test-dir "$BUILD" -N --show-only=json-v1 "$@" 2>/dev/null | python3 -c '
import json, os, sys
build, which = os.path.realpath(sys.argv[1]) + "/", sys.argv[2]
seen = set()
for t in json.load(sys.stdin).get("tests", []):
    name, cmd = t["name"], t.get("command") or []
    fuzzer = [a[len("-DFUZZER="):] for a in cmd if a.startswith("-DFUZZER=")]
    cmd = fuzzer or cmd  # a fuzz target runs through a script
    if name.endswith("_NOT_BUILT"):  # placeholders carry no label
        target = name[: -len("_NOT_BUILT")]
    elif which == "all" and cmd and os.path.realpath(cmd[0]).startswith(build):  # a program of this build
        target = os.path.basename(cmd[0])
    else:
        continue
    if target not in seen:
        seen.add(target)
        print(target)
' "$BUILD" "$which"
}
targets=()
if [ -n "$NAMES" ]; then
  mapfile -t targets < <({ programs all "${filter[@]}"; programs unbuilt -R "$NAMES"; } | sort -u)
elif [ -n "$LABELS" ]; then
  for label in unit tsan peer net fuzz; do
    echo "$label" | grep -Eq -- "$LABELS" && targets+=("vxl_label_$label")
  done
fi
if [ ${#filter[@]} -eq 0 ]; then
  cmake --build "$BUILD" -j "$CORES" || exit 1
elif [ ${#targets[@]} -ne 0 ]; then
  args=()
  for t in "${targets[@]}"; do args+=(--target "$t"); done
  cmake --build "$BUILD" -j "$CORES" "${args[@]}" || exit 1
else
  echo "stress-tests: the filter selects no test and no unbuilt program" >&2
  exit 2
fi

# One cpu hog per core the tests may use, at the tests' own priority: every wake-up of a test
# thread can then be delayed, as on a loaded CI machine.
stress-ng --cpu "$CORES" --cpu-method matrixprod --timeout 0 --quiet &
hog=$!
trap 'kill $hog 2>/dev/null; wait $hog 2>/dev/null' EXIT

declare -A failed=()
for ((round = 1; round <= ROUNDS; round++)); do
  echo "=== round $round of $ROUNDS: -j $JOBS, random order, $CORES cores kept busy"
  log=$BUILD/stress-round-$round.log
  list=$BUILD/Testing/Temporary/LastTestsFailed.log
  rm -f "$list"  # ctest leaves the last failing round's list when a round passes
  ctest --test-dir "$BUILD" -j "$JOBS" --schedule-random --output-on-failure --timeout 900 \
    "${filter[@]}" >"$log" 2>&1
  rc=$?
  grep -E 'tests passed' "$log" || { grep -q 'No tests were found' "$log" && echo "    no test matches the filter"; }
  if [ $rc -ne 0 ] && [ -s "$list" ]; then
    while IFS=: read -r _ name; do
      failed[$name]=$((${failed[$name]:-0} + 1))
    done <"$list"
    echo "    failures of this round, with their output: $log"
  fi
done

if [ ${#failed[@]} -eq 0 ]; then
  echo "=== no test failed in $ROUNDS rounds"
  exit 0
fi
echo "=== tests that failed at least once (failures/rounds):"
for name in "${!failed[@]}"; do
  printf '%s/%s  %s\n' "${failed[$name]}" "$ROUNDS" "$name"
done | sort -k2
exit 1
