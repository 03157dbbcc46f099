#!/bin/sh
# scripts/serve.sh against stand-ins for cmake, the package check and the console (nothing is
# built and no server starts): bad arguments are refused before anything is installed or built;
# "building" is said only when the dry run lists steps; progress lines come out while the build
# runs, not when it ends (the stand-in build waits for them; this machine's awk may be mawk, which
# holds a pipe's lines back), and again during a long silent step; the console gets the options
# and absolute folders.
set -eu
serve=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/scripts" "$work/bin" "$work/media"
cp "$serve" "$work/root/scripts/serve.sh"
echo "echo install-deps >>'$work/calls'" >"$work/root/scripts/install-deps.sh"

# The stand-in build prints [1/20] to [10/20], then waits until serve has shown 10/20 (and, asked
# for the heartbeat, shown it once more during the silence), then prints the rest. What it saw
# goes to $work/progress.
cat >"$work/bin/cmake" <<EOF
#!/bin/sh
echo "cmake \$*" >>'$work/calls'
seen() {  # count text: waits up to 30 s for count lines holding text in serve's output
  i=0
  while [ "\$(grep -c "\$2" '$work/err' || true)" -lt "\$1" ]; do
    i=\$((i + 1))
    [ \$i -le 300 ] || return 1
    sleep 0.1
  done
}
case "\$1" in
  -S)
    mkdir -p '$work/build/service/client'
    : >'$work/build/build.ninja'
    printf '#!/bin/sh\necho "console \$*" >>"$work/calls"\n' >'$work/build/service/client/dms_console'
    chmod +x '$work/build/service/client/dms_console' ;;
  --build)
    for a in "\$@"; do last=\$a; done
    if [ "\$last" = -n ]; then
      if [ -f '$work/built' ]; then echo "ninja: no work to do."; else for i in \$(seq 20); do echo "[\$i/20] Building x\$i.o"; done; fi
      exit 0
    fi
    for i in \$(seq 10); do echo "[\$i/20] Building CXX object x\$i.o"; done
    if seen 1 'serve: building 10/20'; then echo on-time >'$work/progress'; else echo late >'$work/progress'; fi
    if [ -f '$work/heartbeat' ]; then
      if seen 2 'serve: building 10/20'; then echo heartbeat >>'$work/progress'; else echo silent >>'$work/progress'; fi
    fi
    for i in \$(seq 11 20); do echo "[\$i/20] Building CXX object x\$i.o"; done
    : >'$work/built' ;;
esac
EOF
chmod +x "$work/bin/cmake"

fail() { echo "$1"; echo "--- serve's output:"; cat "$work/err"; echo "--- calls:"; cat "$work/calls" 2>/dev/null || true; exit 1; }
run() {  # serve's arguments; its status in $rc, its output in $work/err
  : >"$work/calls"
  rc=0
  (cd "$work" && PATH="$work/bin:$PATH" VESK_BUILD="$work/build" bash "$work/root/scripts/serve.sh" "$@") \
    >/dev/null 2>"$work/err" || rc=$?
}

# Refused at once: nothing installed, configured or built, and no word of a build.
for args in "$work/missing" "--once" "--bogus $work/media" "--name"; do
  start=$(date +%s)
  # shellcheck disable=SC2086
  run $args
  [ "$rc" -eq 2 ] || fail "serve $args ended with $rc, not 2"
  [ $(($(date +%s) - start)) -lt 5 ] || fail "serve $args took 5 s or more to refuse"
  [ ! -s "$work/calls" ] || fail "serve $args went on to install or build"
  ! grep -q 'build' "$work/err" || fail "serve $args spoke of a build"
done
grep -q "is not a folder\|no folder\|unknown option\|needs a name" "$work/err" || fail "no reason given"

# A first start: configured, built with its progress as it comes, then the console.
touch "$work/heartbeat"
run --name "Den TV" --once media
[ "$rc" -eq 0 ] || fail "the first start ended with $rc"
grep -q 'a first build takes about ten minutes' "$work/err" || fail "no word of a first build"
[ "$(sed -n 1p "$work/progress")" = on-time ] || fail "the progress line of 10/20 came only after the build"
[ "$(sed -n 2p "$work/progress")" = heartbeat ] || fail "no progress line during a long silent step"
grep -q 'serve: building 20/20' "$work/err" || fail "no last progress line"
grep -qx "console --name Den TV --once $work/media" "$work/calls" || fail "the console was not run as asked"

# Nothing to build: not a word of building.
rm "$work/heartbeat"
run "$work/media"
[ "$rc" -eq 0 ] || fail "the second start ended with $rc"
! grep -q 'build' "$work/err" || fail "building was said with nothing to build"
grep -q "^cmake --build $work/build -j" "$work/calls" && fail "the build ran with nothing to build"
grep -qx "console $work/media" "$work/calls" || fail "the console was not run"
echo ok
