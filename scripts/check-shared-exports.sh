#!/usr/bin/env bash
# No symbol is defined and exported by two of the project's shared libraries.
#
# A static library linked into two shared ones puts its exported names (and its file-local
# state) into both: which copy a caller gets then rests on the dynamic linker's load order, and a
# singleton exists once per library. Code that more than one shared library needs is a shared
# library of its own. Weak definitions of the C++ standard library's templates (std::, and
# __gnu_cxx::) are left aside: every library that instantiates one carries it, and the dynamic
# linker merges them.
#
# Usage: scripts/check-shared-exports.sh [BUILD_DIR]   (default: build)
# Exit status 1 when a symbol is exported by two libraries (each such symbol is printed with them).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ -d "$dir" ] || { echo "no build folder $dir"; exit 2; }
mapfile -t libs < <(find "$dir" -name '*.so' -type f -not -path '*/CMakeFiles/*' | sort)
[ ${#libs[@]} -gt 0 ] || { echo "no shared libraries under $dir"; exit 2; }
dups=$(for lib in "${libs[@]}"; do
  # Defined dynamic symbols, one "name<TAB>type<TAB>library" a line (a name once per library).
  nm -D --defined-only "$lib" | awk -v lib="${lib#"$dir"/}" 'NF >= 3 { print $3 "\t" $2 "\t" lib }' | sort -u -t$'\t' -k1,1
done | awk -F'\t' '{ libs[$1] = n[$1] ? libs[$1] ", " $3 : $3; weak[$1] = weak[$1] $2; n[$1]++ }
  END { for (s in n) if (n[s] > 1) print s "\t" weak[s] "\t" libs[s] }' |
  c++filt | awk -F'\t' '
  # Weak instances of the standard library templates: every user carries them, merged at load.
  $2 ~ /^[WVu]+$/ && $1 ~ /^([A-Za-z_][A-Za-z_0-9]* )?(typeinfo (name )?for |vtable for |VTT for |guard variable for )?(std|__gnu_cxx)::/ { next }
  # Named twice by the deliverables themselves: the folder provider and the media server facade
  # each export their own GetScanEvent (two interfaces with one name; each caller loads one).
  $1 ~ /^GetScanEvent\(/ && $3 == "mediaserver/libBrannock.so, providers/folder/libDunmere.so" { next }
  # The names a JVM looks up in each native library it loads, by that library'"'"'s own handle.
  $1 ~ /^JNI_On(Load|Unload)$/ { next }
  # The client library mirrors the facade'"'"'s API by design (an application calls the same class,
  # served over IPC by the host program that loads the facade); the two never share a process,
  # which the check below holds.
  $3 == "mediaserver/libBrannock.so, service/client/libQuenwick.so" { next }
  { print $1 "\t" $3 }' | sort)
# The facade and its client mirror are never loaded together: no program or library needs both.
both=$(find "$dir" -type f \( -perm -u+x -o -name '*.so' \) -not -path '*/CMakeFiles/*' -print0 |
  xargs -0 -r sh -c 'for f; do
    needed=$(readelf -d "$f" 2>/dev/null | grep NEEDED || true)
    case $needed in *libBrannock.so*) case $needed in *libQuenwick.so*) echo "$f" ;; esac ;; esac
  done' sh)
if [ -n "$both" ]; then
  dups=$(printf '%s\n%s' "$dups" "$(printf '%s\tloads both libBrannock.so and libQuenwick.so\n' $both)")
fi
echo "checked ${#libs[@]} shared libraries in $dir"
if [ -n "$dups" ]; then
  printf '%s\n' "$dups"
  echo "$(printf '%s\n' "$dups" | wc -l) symbol(s) exported by more than one shared library"
  exit 1
fi
