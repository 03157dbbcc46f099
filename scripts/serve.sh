#!/usr/bin/env bash
# Runs the media server sharing the folders given on the command line, printing its scan and
# client events, until Ctrl-C:
#   scripts/serve.sh [--allow-all] [--name NAME] [--once] FOLDER...
# Installs what is missing, builds only the host program and the console application (in
# build-serve/, or $VESK_BUILD), then runs the console, which starts the host program.
# The server announces itself on the machine's networks: TVs there will see it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${VESK_BUILD:-$ROOT/build-serve}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vesk-ccache}
export CCACHE_BASEDIR=$ROOT

if [ $# -eq 0 ]; then
  echo "usage: scripts/serve.sh [--allow-all] [--name NAME] [--once] FOLDER..." >&2
  exit 2
fi

bash scripts/install-deps.sh >&2 || { echo "serve: installing the packages failed" >&2; exit 1; }

mkdir -p "$BUILD"
LOG=$BUILD/serve-build.log
FOLDERS="compat;platform;upnp;companions;providers/folder;providers/views;mediaserver;service/ipc;service/client;service/host"
if [ ! -f "$BUILD/build.ninja" ]; then
  echo "serve: configuring $BUILD" >&2
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVXL_BENCH=OFF -DVXL_ONLY="$FOLDERS" >"$LOG" 2>&1 ||
    { cat "$LOG" >&2; exit 1; }
fi
echo "serve: building (log in $LOG)" >&2
cmake --build "$BUILD" -j "$(nproc)" --target Wystemar dms_console >>"$LOG" 2>&1 ||
  { tail -40 "$LOG" >&2; exit 1; }

# The console finds the host program beside it in the build tree.
exec "$BUILD/service/client/dms_console" "$@"
