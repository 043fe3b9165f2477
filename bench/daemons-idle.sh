#!/usr/bin/env bash
# The long-running daemons at idle beside a running bus, inside tools/nsrun
# with a private broker: the simulator on /dev/ttyS1 and /dev/ttyS2, the
# secret store, vemra-backend, the cache daemon, the Modbus/TCP server on the
# demo register map, the power forwarder against a meter stand-in, and the
# BACnet gateway twice: with the demo configuration and with 500 objects.
#
#   bench/daemons-idle.sh [BUILD_DIR] [SECONDS]
#
# For each daemon over the window (SECONDS, 60 by default), beside its goal
# or reference:
#   wake-ups   context switches (voluntary and not, all threads) per second,
#              from /proc/PID/task/*/status: a count, steady on a busy machine
#   CPU        user and system time (/proc/PID/stat) per minute and as a share
#              of one core: varies with the machine's load
#   dirty      private dirty memory (Private_Dirty of /proc/PID/smaps_rollup)
#              at the window's end: what the process alone has written, the
#              goal's measure
#   private    resident memory no other process shares (Private_Clean +
#              Private_Dirty): clean file pages count as private only while
#              nothing else maps the file, so this changes with what else runs
# Build with -DCMAKE_BUILD_TYPE=Release for figures comparable to the goals.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-rel}" && pwd)
seconds=${2:-60}

if [ "${BENCH_INSIDE:-}" != 1 ]; then
  for f in backend/vemra-backend kelo-cache-daemon/vemra-kelo-cache-daemon kelo-modbus-daemon/vemra-kelo-modbus-daemon \
           vemra-bacnet-gateway/vemra-bacnet-gateway power-forwarder/vmg vault/vemra-vault tools/meter-standin; do
    [ -x "$build/$f" ] || { echo "no $build/$f: build it first" >&2; exit 1; }
  done
  exec env BENCH_INSIDE=1 "$top/tools/nsrun" --mosquitto --overlay /dev --tmpfs /mnt/mtdblock7 -- "$0" "$build" "$seconds"
fi

work=/tmp/daemons-idle
mkdir -p $work /usr/share/vemra /etc/vemra /etc/config /mnt/mtdblock7/vemra
echo '{"hardwareId": "GX7"}' > /usr/share/vemra/firmware-info.json
"$top/tools/ksf-build" "$top/tools/sim/spec.json" -o /usr/share/vemra/kelo_specification.ksf
"$top/tools/bacnet-config-build" "$top/tools/sim/bacnet-gateway.json" -o $work/demo.cbor
/usr/bin/python3 "$top/tools/modbus-map-build" "$top/tools/sim/modbus-map.json" \
  --spec /usr/share/vemra/kelo_specification.ksf -o /etc/vemra/modbus-config.cbor
printf "config logging 'logging'\n\toption interval '5'\n\toption mode 'cyclic'\n" > /etc/config/vemra

# The gateway's 500 objects: every type, bound to bus fields and value ids.
/usr/bin/python3 "$top/bench/gateway-500.py" > $work/objects500.json

# The secret store (its key partition is a tmpfs here: nothing to unmount).
mkdir -p $work/bin
printf '#!/bin/sh\nexit 0\n' > $work/bin/umount
chmod 755 $work/bin/umount
echo '{"prngSeed":"5eed1234","pwdStrategy":"1"}' > /mnt/mtdblock7/vemra/device-info.json
PATH=$work/bin:$PATH "$build/vault/vemra-vault" > $work/vault.out 2>&1 &
vault=$!
while [ ! -S /tmp/vemra-vault.sock ]; do sleep 0.05; done

sim=$top/tools/sim/kelo-sim
"$sim" --pty /dev/ttyS1 > /dev/null &
"$sim" --pty /dev/ttyS2 --controllers 1 --address 0x7331 --offer-every 0 --period-scale 3 > /dev/null &
while [ ! -e /dev/ttyS1 ] || [ ! -e /dev/ttyS2 ]; do sleep 0.05; done
printf '{"host":"127.0.0.1","port":1502,"deviceId":1,"unit":47,"valueRegister":0,"dataType":"float","bigEndian":true,"scalingRegister":0,"pollInterval":2}\n' \
  > /etc/vemra/vmg-modbus-config.json
"$build/tools/meter-standin" 1502 0=0x3FC0 1=0 > /dev/null &

"$build/kelo-cache-daemon/vemra-kelo-cache-daemon" > $work/cache.out 2>&1 &
cache=$!
PATH=$work/bin:$PATH "$build/backend/vemra-backend" > $work/backend.out 2>&1 &
backend=$!
"$build/kelo-modbus-daemon/vemra-kelo-modbus-daemon" > $work/modbus.out 2>&1 &
modbus=$!
"$build/power-forwarder/vmg" /etc/vemra/vmg-modbus-config.json > $work/vmg.out 2>&1 &
vmg=$!
gateway=$build/vemra-bacnet-gateway/vemra-bacnet-gateway
start_gateway() {  # CONFIG: in the background; its process id in $gw
  (cd $work && BACNET_IFACE=lo exec "$gateway" -p 47809 "$1" > $work/gateway.out 2>&1) &
  gw=$!
}
start_gateway $work/objects500.json

switches() { cat /proc/$1/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'; }
cputicks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/$1/stat; }
private_kb() { awk '/^Private_(Clean|Dirty):/ { n += $2 } END { print n + 0 }' /proc/$1/smaps_rollup; }
dirty_kb() { awk '/^Private_Dirty:/ { n += $2 } END { print n + 0 }' /proc/$1/smaps_rollup; }
hz=$(getconf CLK_TCK)
# measure SECONDS NAME:PID:WAKE_GOAL:CPU_GOAL:MEMORY_GOAL ... ("-" where there is none)
measure() {
  local window=$1 row name pid
  shift
  sleep 5  # start-up and the first subscriptions
  declare -A s0 c0
  for row in "$@"; do
    IFS=: read -r name pid _ <<< "$row"
    kill -0 "$pid" 2>/dev/null || { echo "$name did not stay up:" >&2; tail -n 20 $work/*.out >&2; exit 1; }
    s0[$pid]=$(switches "$pid"); c0[$pid]=$(cputicks "$pid")
  done
  sleep "$window"
  for row in "$@"; do
    IFS=: read -r name pid wg cg mg <<< "$row"
    awk -v n="$name" -v s=$(( $(switches $pid) - s0[$pid] )) -v c=$(( $(cputicks $pid) - c0[$pid] )) \
        -v t="$window" -v hz="$hz" -v d="$(dirty_kb $pid)" -v m="$(private_kb $pid)" -v wg="$wg" -v cg="$cg" \
        -v mg="$mg" 'BEGIN {
      printf "%-13s %12.1f %7s %12.3f %9.2f %8s %10d %7s %10d\n", n, s / t, wg, c / hz * 60 / t, c / hz / t * 100, cg, d, mg, m
    }'
  done
}

printf '%-13s %12s %7s %12s %9s %8s %10s %7s %10s\n' daemon "wake-ups/s" goal "CPU s/min" "% core" goal "dirty kB" goal \
  "private kB"
measure "$seconds" backend:$backend:-:-:1024 cache:$cache:-:-:1024 modbus:$modbus:-:-:1024 vmg:$vmg:-:-:- \
  vault:$vault:-:-:512 gateway-500:$gw:20:0.5:1536
# The gateway again with the demo configuration (one broker client id: one gateway at a time).
kill -INT $gw
wait $gw || true
start_gateway $work/demo.cbor
measure "$(( seconds < 20 ? seconds : 20 ))" gateway-demo:$gw:20:0.5:1024
echo "(goals: the gateway at most 20 wake-ups/s and under 0.5 % of a core; private dirty memory at most the"
echo " figure shown; the power forwarder, which links no common library, is a reference)"
kill -INT $gw 2>/dev/null || true
kill $backend $cache $modbus $vmg $vault 2>/dev/null || true
wait $backend $cache $modbus $vmg $gw 2>/dev/null || true
