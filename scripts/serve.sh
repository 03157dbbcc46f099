#!/usr/bin/env bash
# Runs the media server sharing the folders given on the command line, printing its scan and
# client events, until Ctrl-C:
#   scripts/serve.sh [--allow-all] [--name NAME] [--once] FOLDER...
# Installs what is missing, builds only the host program and the console application (in
# build-serve/, or $VESK_BUILD), then runs the console, which starts the host program.
# The server announces itself on the machine's networks: TVs there will see it.
set -euo pipefail
USAGE="usage: scripts/serve.sh [--allow-all] [--name NAME] [--once] FOLDER..."

# The arguments are checked first, as the console checks them: a mistyped folder is told at once,
# not after installing and building. Folders are made absolute here, where the user named them.
args=()
folders=0
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) echo "$USAGE"; exit 0 ;;
    --allow-all | --once) args+=("$1") ;;
    --name)
      [ $# -ge 2 ] || { printf 'serve: --name needs a name\n%s\n' "$USAGE" >&2; exit 2; }
      args+=("$1" "$2")
      shift ;;
    -*) printf 'serve: unknown option %s\n%s\n' "$1" "$USAGE" >&2; exit 2 ;;
    *)
      real=$(realpath -e -- "$1" 2>/dev/null || true)
      if [ -z "$real" ] || [ ! -d "$real" ]; then
        echo "serve: $1 is not a folder" >&2
        exit 2
      fi
      args+=("$real")
      folders=$((folders + 1)) ;;
  esac
  shift
done
[ $folders -gt 0 ] || { printf 'serve: no folder to share\n%s\n' "$USAGE" >&2; exit 2; }

cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${VESK_BUILD:-$ROOT/build-serve}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vesk-ccache}
export CCACHE_BASEDIR=$ROOT

bash scripts/install-deps.sh >&2 || { echo "serve: installing the packages failed" >&2; exit 1; }

mkdir -p "$BUILD"
LOG=$BUILD/serve-build.log
FOLDERS="compat;platform;upnp;companions;providers/folder;providers/views;mediaserver;service/ipc;service/client;service/host"
first=""
if [ ! -f "$BUILD/build.ninja" ]; then
  echo "serve: configuring $BUILD" >&2
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVXL_BENCH=OFF -DVXL_ONLY="$FOLDERS" >"$LOG" 2>&1 ||
    { cat "$LOG" >&2; exit 1; }
  first="a first build takes about ten minutes; "
fi
TARGETS=(--target Wystemar dms_console)

# The build tool's own progress ("[done/total]"): one line rewritten in place on a terminal, else a
# line at every tenth and at least every ten seconds. Read by bash itself, line by line as the
# lines come: awk reading a pipe may hold them back (mawk, Debian's awk, reads its input in
# blocks), and a first build showed nothing for minutes. During a long step nothing comes: the
# read waits only until ten seconds have passed since the last line shown, then shows it again.
progress() {  # the dry run's count of steps ("?" when unknown)
  local line partial="" at=0 total=$1 tenth=0 shown=$SECONDS rc left
  local tty=0
  [ -t 2 ] && tty=1
  progress_line() {
    if [ $tty -eq 1 ]; then
      printf '\rserve: building %s/%s' "$at" "$total" >&2
    else
      printf 'serve: building %s/%s\n' "$at" "$total" >&2
    fi
    shown=$SECONDS
  }
  progress_line
  while :; do
    left=$((10 - (SECONDS - shown)))
    [ $left -ge 1 ] || left=1
    if IFS= read -r -t $left line; then
      line=$partial$line
      partial=""
      [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
      at=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      if [ $tty -eq 1 ] || [ $((10 * at / total)) -gt $tenth ] || [ $((SECONDS - shown)) -ge 10 ]; then
        tenth=$((10 * at / total))
        progress_line
      fi
    else
      rc=$?
      partial=$partial$line  # a time-out keeps what came of the line so far
      [ $rc -gt 128 ] || break
      progress_line  # ten seconds since the last line shown
    fi
  done
  if [ $tty -eq 1 ]; then printf '\n' >&2; fi
}

# What would run (ninja's dry run): nothing to say, and nothing to wait for, when nothing would. A
# dry run that fails, or that must first configure again, leaves the count to the build.
steps='?'
if dry=$(cmake --build "$BUILD" "${TARGETS[@]}" -- -n 2>&1) && ! grep -q 'Re-running CMake' <<<"$dry"; then
  steps=$(grep -c '^\[[0-9]*/[0-9]*\]' <<<"$dry" || true)
fi
if [ "$steps" != 0 ]; then
  count="$steps steps; "
  [ "$steps" != '?' ] || count=""
  echo "serve: building the host program and the console (${count}${first}log in $LOG)" >&2
  cmake --build "$BUILD" -j "$(nproc)" "${TARGETS[@]}" 2>&1 | tee -a "$LOG" | progress "$steps" ||
    { tail -40 "$LOG" >&2; exit 1; }
fi

# The console finds the host program beside it in the build tree.
exec "$BUILD/service/client/dms_console" "${args[@]}"
