#!/bin/sh
# scripts/install-deps.sh against stand-in package tools: with nothing missing it asks dpkg once
# and installs nothing (scripts/serve.sh runs it before every start); a missing package is the
# only one installed.
set -eu
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# tee, chmod and rm too: the script places and removes a policy-rc.d guard around installs.
for tool in dpkg-query apt-get sudo npm systemctl update-rc.d tee chmod rm; do
  cat >"$work/bin/$tool" <<SHIM
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
case "$tool" in
  sudo) exec "\$@" ;;
  dpkg-query)
    for p in "\$@"; do
      case "\$p" in -*) continue ;; "\${MISSING:-}") continue ;; esac
      echo "\$p install ok installed"
    done ;;
  npm) [ "\$1" = ls ] ;;
  tee) cat >/dev/null ;;
esac
SHIM
  chmod +x "$work/bin/$tool"
done
run() { : >"$work/calls"; PATH="$work/bin:$PATH" bash "$script" >/dev/null 2>&1; }

run
n=$(grep -c '^dpkg-query' "$work/calls")
[ "$n" -eq 1 ] || { echo "dpkg-query ran $n times"; exit 1; }
if grep -q '^apt-get' "$work/calls"; then echo "installed with nothing missing"; cat "$work/calls"; exit 1; fi

MISSING=minidlna run
grep -q '^apt-get install .* minidlna$' "$work/calls" || { echo "minidlna not installed"; cat "$work/calls"; exit 1; }
echo ok
