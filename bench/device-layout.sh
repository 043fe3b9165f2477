#!/usr/bin/env bash
# Puts programs of a build where the device has them, for the start-up
# benchmarks, inside tools/nsrun (whose /usr and /etc are private): the
# build's shared libraries (in the device's layout the common library and
# the platform stand-ins) into /usr/lib, known to the loader's cache, and a
# copy of each program into DIR, programs and libraries without their run
# paths into the build tree. A program or library from the build tree looks
# for every library it loads (at start or on first use) in each of the
# build's library directories first, which an installed one never does.
#
#   bench/device-layout.sh BUILD_DIR DIR PROGRAM...    (PROGRAM: a path in BUILD_DIR)
set -euo pipefail
# tools/nsrun mounts a private overlay on /usr; the host's /usr is never written.
[ "$(findmnt -n -o TARGET /usr)" = /usr ] || { echo "device-layout.sh: run it inside tools/nsrun" >&2; exit 1; }
build=$1 dir=$2
shift 2
mkdir -p "$dir"
libraries=$(find "$build/common" "$build/platform" -maxdepth 2 -type f -name 'lib*.so' 2>/dev/null || true)
# without_run_path FILE: FILE no longer looks in the build tree first.
without_run_path() {
  printf 'file(RPATH_REMOVE FILE "%s")\n' "$1" > "$dir/.rpath.cmake"
  cmake -P "$dir/.rpath.cmake" > /dev/null
}
if [ -n "$libraries" ]; then
  cp $libraries /usr/lib/
  for library in $libraries; do without_run_path "/usr/lib/$(basename "$library")"; done
  /sbin/ldconfig
fi
for program in "$@"; do
  copy=$dir/$(basename "$program")
  cp "$build/$program" "$copy"
  without_run_path "$copy"
done
rm -f "$dir/.rpath.cmake"
