#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks use.
# Idempotent: when nothing is missing it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev llvm ccache clang-format mold
  # test and benchmark frameworks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the system links
  libboost-dev libboost-serialization-dev libboost-thread-dev libboost-system-dev
  libboost-date-time-dev libboost-filesystem-dev libboost-locale-dev
  libpugixml-dev libsqlite3-dev libssl-dev libace-dev libminiupnpc-dev libgd-dev libjpeg-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavfilter-dev libexif-dev
  # peers the tests check against, and the network test fixture
  ffmpeg openssl curl iproute2 netcat-openbsd python3 gupnp-tools sqlite3 minidlna gerbera libxml2-utils
  # a virtual display for gupnp-av-cp, the control point with a user interface
  xvfb
  # the H.264 encoder benchmark runs x264 side by side
  x264
  # scripts/stress-tests.sh keeps every core busy while it looks for tests that fail only sometimes
  stress-ng
  # AAC encoder peers: a second decoder, and speech for the test inputs
  faad espeak-ng
  # the streaming benchmark's peer server
  nginx-light
  # the media server holds a logind sleep inhibitor through sd-bus while it streams
  libsystemd-dev
  # the ContentDirectory benchmark's load generator, and node for the control-point peer test
  # (npm comes with node where node is not Debian's own: see below)
  wrk nodejs
  # transport-stream peers: a second analyser and a player
  mediainfo vlc-bin vlc-plugin-base
  # the NAT lab of the remote-access tests: NAT rules, and the outside servers and their clients
  # (started by the tests inside network namespaces only; see the service guard below)
  nftables stun-server stun-client miniupnpd-nftables miniupnpc
  # the remote-access libraries' Java face: javac builds the test classes, real JVMs load them
  openjdk-17-jdk-headless
)

# One dpkg-query for every package (one call per package took most of a minute's first
# seconds of scripts/serve.sh); a package it does not list is missing. dpkg-query fails when it
# knows none of some package, which is the normal case on a fresh machine: under errexit and
# pipefail that failure would end the script right here, silently, with nothing installed.
missing=()
installed=" $({ dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true; } |
  awk '$NF == "installed" && $(NF-1) == "ok" { sub(/:.*/, "", $1); printf "%s ", $1 }') "
for p in "${PACKAGES[@]}"; do
  case "$installed" in
    *" $p "*) ;;
    *) missing+=("$p") ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# stun-server and miniupnpd ship services that would serve on this machine's own interfaces:
# while installing, policy-rc.d refuses every service start, and afterwards their services are
# disabled, so that they only ever run where a test starts them, inside its namespaces.
guard=/usr/sbin/policy-rc.d
if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  placed_guard=""
  if [ ! -e "$guard" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$guard" >/dev/null
    $SUDO chmod 755 "$guard"
    placed_guard=1
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ -n "$placed_guard" ]; then $SUDO rm -f "$guard"; fi
fi
for unit in stun miniupnpd; do
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ] &&
    systemctl is-enabled --quiet "$unit" 2>/dev/null; then
    $SUDO systemctl disable --now "$unit" >/dev/null 2>&1 || true
  fi
  # Only a unit that still starts at boot (an S link in a runlevel folder) needs disabling.
  if compgen -G "/etc/rc[2-5].d/S*$unit" >/dev/null && command -v update-rc.d >/dev/null 2>&1; then
    $SUDO update-rc.d "$unit" disable >/dev/null 2>&1 || true
  fi
done

# Debian's node needs its npm package; other builds of node bring npm along.
if ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: installing npm"
  $SUDO apt-get install -y -qq --no-install-recommends npm
fi
# The UPnP control point the media server's peer test browses with (npm package).
# Looked for in the global module folders first: "npm ls -g" alone takes seconds.
npm_has() {
  local d
  for d in /usr/local/lib/node_modules /usr/lib/node_modules "$(dirname "$(command -v node)")/../lib/node_modules"; do
    [ -f "$d/$1/package.json" ] && return 0
  done
  npm ls -g "$1" >/dev/null 2>&1
}
if ! npm_has upnp-device-client; then
  echo "install-deps: installing the npm package upnp-device-client"
  $SUDO npm install -g upnp-device-client
fi
