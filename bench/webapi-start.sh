#!/usr/bin/env bash
# The web API's cost per run beside a trivial dynamically linked C program
# (bench/cgi-trivial.c), inside tools/nsrun: the instructions of one run as
# valgrind's callgrind counts them (a count: it holds on a loaded machine;
# the dynamic loader's work is in it, the kernel's exec is not) and the
# shared libraries loaded, for
#   - a public method: "deviceGetInfo" on /api
#   - an authenticated request: the recordings listing /log/ with the
#     remote API token as bearer (its check asks the secret store)
# Goal: at most twice the trivial program. bench-webapi times the same
# through lighttpd.
#
#   bench/webapi-start.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-rel}" && pwd)
webapi=$build/webapi/webapi
trivial=$build/bench/cgi-trivial
vault=$build/vault/vemra-vault
for f in "$webapi" "$trivial" "$vault"; do [ -x "$f" ] || { echo "no $f: build it first" >&2; exit 1; }; done
command -v valgrind > /dev/null || { echo "valgrind is needed" >&2; exit 1; }

if [ "${BENCH_INSIDE:-}" != 1 ]; then
  exec env BENCH_INSIDE=1 "$top/tools/nsrun" --tmpfs /mnt/mtdblock7 -- "$0" "$build"
fi

work=/tmp/webapi-start
mkdir -p $work/bin /mnt/mtdblock7/vemra /etc/config /usr/share/vemra/recorded-data /mnt/mmcblk0p1/recorded-data
printf '#!/bin/sh\nexit 0\n' > $work/bin/umount
chmod 755 $work/bin/umount
echo '{"prngSeed":"5eed1234","pwdStrategy":"1"}' > /mnt/mtdblock7/vemra/device-info.json
PATH=$work/bin:$PATH "$vault" > $work/vault.out 2>&1 &
vault_pid=$!
while [ ! -S /tmp/vemra-vault.sock ]; do sleep 0.05; done
token=remote-api-token-0123456789
encrypted=$(PYTHONPATH=$top/tests/support /usr/bin/python3 -c \
  "from vault_options import encrypted_option; print(encrypted_option('$token'))")
printf "config user 'user'\n\toption dataLivePublicAccess '0'\n\toption dataDownloadPublicAccess '0'\n\n" > /etc/config/vemra
printf "config vpn 'vpn'\n\toption encApiToken '%s'\n" "$encrypted" >> /etc/config/vemra

body='{"jsonrpc": "2.0", "id": 1, "method": "deviceGetInfo", "params": {}}'
printf '%s' "$body" > $work/body.json
printf '{"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "%s", "CONTENT_TYPE": "application/json", "SCRIPT_NAME": "/api", "REMOTE_ADDR": "127.0.0.1"}\n' \
  "${#body}" > $work/public.json
printf '{"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/log", "PATH_INFO": "/", "REMOTE_ADDR": "127.0.0.1", "HTTP_AUTHORIZATION": "Bearer %s"}\n' \
  "$token" > $work/auth.json
: > $work/empty

# instructions NAME EXPECTED COMMAND...: one run's instruction count; the
# answer must hold EXPECTED.
instructions() {
  local name=$1 expected=$2
  shift 2
  "$@" > $work/answer 2>&1 || true
  grep -q "$expected" $work/answer || { echo "$name: unexpected answer:" >&2; head -c 600 $work/answer >&2; exit 1; }
  { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 > /dev/null || true; } | awk '/Collected/ { print $4 }'
}
libraries() { ldd "$1" | wc -l; }
# cpu_ms COMMAND...: CPU time of one run (user and system, the kernel's exec
# included) in ms, the mean of 200 runs under perf stat; "-" without perf.
cpu_ms() {
  { perf stat -x, -e task-clock -r 200 "$@" 2>&1 > /dev/null || true; } | awk -F, '/task-clock/ { printf "%.2f", $1; found = 1 }
    END { if (!found) printf "-" }'
}

t=$(instructions trivial '{}' "$trivial")
p=$(instructions public '"result"' "$webapi" -e $work/public.json -b $work/body.json)
a=$(instructions authenticated 'Status: 200' "$webapi" -e $work/auth.json -b $work/empty)
tc=$(cpu_ms "$trivial")
pc=$(cpu_ms "$webapi" -e $work/public.json -b $work/body.json)
ac=$(cpu_ms "$webapi" -e $work/auth.json -b $work/empty)
printf '%-26s %14s %8s %9s %8s %10s\n' run instructions ratio "CPU ms" ratio libraries
awk -v t=$t -v p=$p -v a=$a -v tc=$tc -v pc=$pc -v ac=$ac -v lt="$(libraries "$trivial")" \
    -v lw="$(libraries "$webapi")" 'BEGIN {
  printf "%-26s %14d %8s %9s %8s %10d\n", "trivial C program", t, "1.00", tc, "1.00", lt
  printf "%-26s %14d %8.2f %9s %8.2f %10d\n", "web API, public method", p, p / t, pc, (tc > 0 ? pc / tc : 0), lw
  printf "%-26s %14d %8.2f %9s %8.2f %10d\n", "web API, authenticated", a, a / t, ac, (tc > 0 ? ac / tc : 0), lw
  print "(goal: CPU at most 2.00 of the trivial program; instructions are user space only,"
  print " where the trivial program does almost nothing; CPU time has the exec in the kernel too)"
}'
kill $vault_pid 2>/dev/null || true
