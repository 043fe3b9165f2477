#!/usr/bin/env bash
# The web API's cost per run beside a trivial dynamically linked C program
# (bench/cgi-trivial.c), inside tools/nsrun, both installed as the device
# has them (bench/device-layout.sh): the instructions of one run as
# valgrind's callgrind counts them (a count: it holds on a loaded machine;
# the dynamic loader's work is in it, the kernel's exec is not), the CPU
# time of a run (perf stat: user and system, the exec included; rounds of
# each program in turn, so that a changing load on the machine falls on
# all alike, the median of the rounds) and the shared libraries loaded at
# start and in all (those a request opens on first use added), for
#   - a public method: "deviceGetInfo" on /api
#   - an authenticated request: the recordings listing /log/ with the
#     remote API token as bearer (its check asks the secret store)
# Goal: CPU at most twice the trivial program's; at most 8 libraries.
# bench-webapi times the same through lighttpd.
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
bash "$top/bench/device-layout.sh" "$build" $work/installed webapi/webapi bench/cgi-trivial
webapi=$work/installed/webapi
trivial=$work/installed/cgi-trivial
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
# libraries COMMAND...: the shared libraries loaded at start (as ldd lists
# them) and in all, those the run opens on first use added.
libraries() {
  local start opened
  start=$(ldd "$1" | wc -l)
  opened=$({ LD_DEBUG=files "$@" 2>&1 > /dev/null || true; } | grep -c 'dynamically loaded by' || true)
  echo "$start $((start + opened))"
}
# cpu_ms COMMAND...: the CPU time of one run (user and system, the kernel's
# exec included) in ms, the mean of RUNS runs under perf stat; "-" without perf.
runs=20
cpu_ms() {
  { perf stat -x, -e task-clock -r $runs "$@" 2>&1 > /dev/null || true; } | awk -F, '/task-clock/ { printf "%.3f", $1; found = 1 }
    END { if (!found) printf "-" }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'; }

t=$(instructions trivial '{}' "$trivial")
p=$(instructions public '"result"' "$webapi" -e $work/public.json -b $work/body.json)
a=$(instructions authenticated 'Status: 200' "$webapi" -e $work/auth.json -b $work/empty)
# Rounds of the three in turn; the ratios are the medians of each round's.
rounds=15
: > $work/cpu
for round in $(seq $rounds); do
  tc=$(cpu_ms "$trivial")
  pc=$(cpu_ms "$webapi" -e $work/public.json -b $work/body.json)
  ac=$(cpu_ms "$webapi" -e $work/auth.json -b $work/empty)
  echo "$tc $pc $ac" >> $work/cpu
done
tc=$(awk '{ print $1 }' $work/cpu | median)
pc=$(awk '{ print $2 }' $work/cpu | median)
ac=$(awk '{ print $3 }' $work/cpu | median)
pr=$(awk '$1 != "-" { printf "%.2f\n", $2 / $1 }' $work/cpu | median)
ar=$(awk '$1 != "-" { printf "%.2f\n", $3 / $1 }' $work/cpu | median)
read -r lt _ <<< "$(libraries "$trivial")"
read -r lps lpa <<< "$(libraries "$webapi" -e $work/public.json -b $work/body.json)"
read -r las laa <<< "$(libraries "$webapi" -e $work/auth.json -b $work/empty)"
printf '%-26s %14s %8s %9s %8s %12s\n' run instructions ratio "CPU ms" ratio "libraries"
printf '%-26s %14d %8s %9s %8s %12s\n' "trivial C program" "$t" 1.00 "$tc" 1.00 "$lt"
printf '%-26s %14d %8.2f %9s %8s %12s\n' "web API, public method" "$p" "$(echo "$p $t" | awk '{ print $1 / $2 }')" \
  "$pc" "$pr" "$lps, $lpa"
printf '%-26s %14d %8.2f %9s %8s %12s\n' "web API, authenticated" "$a" "$(echo "$a $t" | awk '{ print $1 / $2 }')" \
  "$ac" "$ar" "$las, $laa"
echo "(goal: CPU at most 2.00 of the trivial program, at most 8 libraries at start; CPU: median of $rounds"
echo " rounds of $runs runs each; libraries: at start, and in all with those opened on first use)"
kill $vault_pid 2>/dev/null || true
