#!/usr/bin/env bash
# Prints the stripped size of each program and of the common library in a
# build tree, and their total: what our code takes of the device's small
# flash (the shared system libraries and the platform's own are not counted).
#
#   tools/size-report.sh BUILD_DIR
#
# Uses the build's own strip and size tools, so it reports a cross build in
# the target's terms.
set -euo pipefail
build=$(realpath "${1:?usage: size-report.sh BUILD_DIR}")
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
strip=${strip:-strip}
size=${strip%strip}size
command -v "$size" >/dev/null || size=size

programs=(vemra-backend vemra-kelo-cache-daemon vemra-vault webapi vemra-worker
          vemra-kelo-modbus-daemon vemra-bacnet-gateway vemra-kelo-data-daemon
          portal-httpd vmg firstlight)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# name, path, strip options
report() {
  local name=$1 file=$2 opts=$3
  if [ -z "$file" ]; then
    printf '%-32s %10s\n' "$name" "not built"
    return
  fi
  local copy=$scratch/$(basename "$file")
  "$strip" $opts -o "$copy" "$file"
  # text data bss of the whole file (every member of an archive)
  local t d b
  read -r t d b < <("$size" -t "$copy" | tail -n 1 | awk '{print $1, $2, $3}')
  local bytes
  bytes=$(stat -c %s "$copy")
  printf '%-32s %10d %10d %8d %8d\n' "$name" "$bytes" "$t" "$d" "$b"
  total=$((total + bytes))
}

find_in_build() {
  find "$build" \( -name CMakeFiles -o -path "$build/tests" -o -path "$build/bench" \) -prune \
    -o -type f -name "$1" -print -quit
}

total=0
echo "Stripped sizes in bytes ($(basename "$strip")):"
printf '%-32s %10s %10s %8s %8s\n' "" "stripped" "text" "data" "bss"
for p in "${programs[@]}"; do
  report "$p" "$(find_in_build "$p")" ""
done
printf '%-32s %10d\n' "programs, all" "$total"
# The common library: shared in the device's build (counted once, in the
# total), an archive in static builds (its code is in the programs already).
shared=$(find_in_build libvmcommon.so)
if [ -n "$shared" ]; then
  report "libvmcommon.so" "$shared" "--strip-unneeded"
  printf '%-32s %10d\n' "total (programs + library)" "$total"
  # Stand-ins for the device's own shared libraries: not ours to ship.
  echo "not counted (the device has its own):"
  for layer in ubox uci ubus; do
    file=$(find_in_build "libplatform_$layer.so")
    [ -n "$file" ] || continue
    saved=$total
    report "libplatform_$layer.so (stand-in)" "$file" "--strip-unneeded"
    total=$saved
  done
else
  saved=$total
  report "libvmcommon.a (in the programs)" "$(find_in_build libvmcommon.a)" "--strip-unneeded"
  total=$saved
  printf '%-32s %10d\n' "total" "$total"
fi
