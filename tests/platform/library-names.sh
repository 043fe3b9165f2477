#!/usr/bin/env bash
# The names a build may give for the configuration store's and the system
# bus's libraries, which the set-user-id task runner and web API load: file
# names and absolute paths are taken, anything the caller's working
# directory or the loader's tokens could turn into another file is refused.
#
#   library-names.sh SOURCE_DIR
set -uo pipefail
module=$1/cmake/vm-library-name.cmake
driver=$(mktemp --suffix=.cmake)
trap 'rm -f "$driver"' EXIT
printf 'include("%s")\nvm_check_library_name(VM_UCI_LIBRARY "${NAME}")\n' "$module" > "$driver"

failures=0
# expect ACCEPTED NAME
expect() {
  local want=$1 name=$2 got=yes
  cmake -DNAME="$name" -P "$driver" >/dev/null 2>&1 || got=no
  if [ "$got" != "$want" ]; then
    echo "FAIL \"$name\": accepted $got, want $want"
    failures=$((failures + 1))
  fi
}
expect yes libuci.so
expect yes libuci.so.20230127
expect yes /usr/lib/libuci.so
expect no ""
expect no lib/libuci.so
expect no ./libuci.so
expect no ../lib/libuci.so
expect no '$ORIGIN/libuci.so'
expect no '${ORIGIN}/libuci.so'
expect no 'lib$LIB.so'
expect no /usr/lib/../../tmp/libuci.so
[ "$failures" -eq 0 ] && echo "library names: all as expected"
[ "$failures" -eq 0 ]
