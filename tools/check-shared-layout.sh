#!/usr/bin/env bash
# Checks what the programs of a build in the device's layout
# (-DVM_SHARED_COMMON=ON) load at start: the common library itself loads
# none of the libraries it opens on first use, no program loads the shared
# C++ run-time (the common library carries the process's one copy), and the
# programs that start per request or job, or that use no broker, load none
# of the heavy libraries either.
#
#   tools/check-shared-layout.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: check-shared-layout.sh BUILD_DIR}")
readelf=$(sed -n 's/^CMAKE_READELF:FILEPATH=//p' "$build/CMakeCache.txt")
command -v "${readelf:-}" >/dev/null 2>&1 || readelf=readelf
sanitize=$(sed -n 's/^VM_SANITIZE:BOOL=//p' "$build/CMakeCache.txt")

find_in_build() {
  find "$build" \( -name CMakeFiles -o -path "$build/tests" -o -path "$build/bench" \) -prune \
    -o -type f -name "$1" -print -quit
}
needed() { "$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

failures=0
# refuse FILE PATTERN WHY: FILE must not need a library matching PATTERN.
refuse() {
  local file=$1 pattern=$2 why=$3 found
  found=$(needed "$file" | grep -E "$pattern" || true)
  if [ -n "$found" ]; then
    echo "$(basename "$file") loads $(echo $found) at start: $why"
    failures=$((failures + 1))
  fi
}

outside='^lib(curl|crypto|ssl|cares|modbus|mosquitto)\.'
heavy='^lib(curl|crypto|ssl|cares|modbus|mosquitto|sodium|platform_uci|platform_ubus)\.'
runtime='^lib(stdc\+\+|gcc_s)\.'

library=$(find_in_build libvmcommon.so)
[ -n "$library" ] || { echo "no libvmcommon.so in $build: not the device's layout" >&2; exit 1; }
refuse "$library" "$heavy" "the common library opens it on first use"
if [ "$sanitize" != ON ]; then
  refuse "$library" "$runtime" "the common library carries the C++ run-time"
fi

for program in vemra-backend vemra-kelo-cache-daemon vemra-vault webapi vemra-worker vemra-kelo-modbus-daemon \
               vemra-bacnet-gateway vemra-kelo-data-daemon portal-httpd firstlight; do
  file=$(find_in_build "$program")
  if [ -z "$file" ]; then
    echo "$program: not built"
    failures=$((failures + 1))
    continue
  fi
  if [ "$sanitize" != ON ]; then
    refuse "$file" "$runtime" "a second C++ run-time beside the common library's"
  fi
  case $program in
    webapi) refuse "$file" "$heavy" "a request loads it when it uses it" ;;
    vemra-worker) refuse "$file" "$outside|^lib(sodium|platform_ubus)\." "a job loads it when it uses it" ;;
    firstlight) refuse "$file" "$heavy" "the program uses none of its functions" ;;
    portal-httpd) refuse "$file" "$outside|^libsodium\." "the program uses none of its functions" ;;
    vemra-vault) refuse "$file" "$outside" "the program uses none of its functions" ;;
  esac
done

if [ "$failures" -gt 0 ]; then
  echo "check-shared-layout: $failures finding(s)"
  exit 1
fi
echo "check-shared-layout: every program loads only what it uses"
