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
# The build tool's own progress ("[done/total]"), as one line rewritten in place on a terminal,
# else a line at every tenth: a first build runs for minutes.
progress() {
  if [ -t 2 ]; then
    awk '/^\[[0-9]+\/[0-9]+\]/ { split(substr($1, 2), n, "/"); printf "\rserve: building %d/%d", n[1], n[2] + 0; fflush() }
         END { if (NR) printf "\n" }'
  else
    awk '/^\[[0-9]+\/[0-9]+\]/ { split(substr($1, 2), n, "/"); step = int(10 * n[1] / (n[2] + 0))
         if (step > shown) { shown = step; printf "serve: building %d/%d\n", n[1], n[2] + 0; fflush() } }'
  fi
}
echo "serve: building the host program and the console (a first build takes about ten minutes;" \
  "log in $LOG)" >&2
cmake --build "$BUILD" -j "$(nproc)" --target Wystemar dms_console 2>&1 | tee -a "$LOG" | progress >&2 ||
  { tail -40 "$LOG" >&2; exit 1; }

# The console finds the host program beside it in the build tree.
exec "$BUILD/service/client/dms_console" "$@"
