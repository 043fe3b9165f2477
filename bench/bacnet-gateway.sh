#!/usr/bin/env bash
# The BACnet gateway with 500 objects, inside tools/nsrun with a private
# broker: its CPU time while idle (the select loop, the cache client's
# timer and the periodic tasks), as CPU seconds per minute, then ReadProperty
# requests per second over loopback beside the demo server (bench-bacnet).
#
#   bench/bacnet-gateway.sh [BUILD_DIR] [IDLE_SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
seconds=${2:-20}
gateway=$build/vemra-bacnet-gateway/vemra-bacnet-gateway
bench=$build/bench/bench-bacnet
[ -x "$gateway" ] && [ -x "$bench" ] || { echo "build vemra-bacnet-gateway and bench-bacnet first" >&2; exit 1; }

if [ "${BENCH_INSIDE:-}" != 1 ]; then
  exec env BENCH_INSIDE=1 "$top/tools/nsrun" --mosquitto -- "$0" "$build" "$seconds"
fi

mkdir -p /usr/share/vemra
"$top/tools/ksf-build" "$top/tools/sim/spec.json" -o /usr/share/vemra/kelo_specification.ksf
/usr/bin/python3 - > /tmp/gateway.json <<'PY'
import json
fields = ["temp_collector", "temp_store_bottom", "temp_store_top", "temp_flow"]
def kinds(section, n, extra):
    return [dict(id=i, name=f"{section}-{i}", setable=True, **extra(i)) for i in range(1, n + 1)]
config = {
    "meta": {},
    "device": {"id": 100, "name": "bench", "kelo": {"keloid": 0x7321}, "model": "VBG-TR9", "location": "lab"},
    "analog-inputs": kinds("ai", 150, lambda i: {"unit": 62, "kelo": {"fieldid": fields[i % 4]}}),
    "analog-values": kinds("av", 100, lambda i: {"unit": 62, "kelo": {"valueid": 1000 + i}}),
    "binary-inputs": kinds("bi", 80, lambda i: {"kelo": {"fieldid": "relay1"}}),
    "binary-values": kinds("bv", 80, lambda i: {"kelo": {"valueid": 2000 + i}}),
    "multistate-values": kinds("msv", 80, lambda i: {"states": ["a", "b", "c"], "kelo": {"valueid": 3000 + i}}),
    "datetime-values": kinds("dtv", 10, lambda i: {"format": 0x45, "kelo": {"valueid": 4000 + i},
                                                    "date-refresh": {"valueid": 4000 + i},
                                                    "time-refresh": {"valueid": 4100 + i}}),
}
print(json.dumps(config))
PY
port=47810
cd /tmp
BACNET_IFACE=lo "$gateway" -p $port /tmp/gateway.json > /tmp/gateway.out 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  grep -q 'entering main loop' /tmp/gateway.out 2>/dev/null && break
  ! kill -0 $pid 2>/dev/null && break
  sleep 0.05
done
kill -0 $pid 2>/dev/null || { cat /tmp/gateway.out; exit 1; }
sleep 2
# Nanoseconds on the CPU.
ticks() { awk '{print $1}' "/proc/$1/schedstat"; }
t0=$(ticks $pid)
sleep "$seconds"
t1=$(ticks $pid)
awk -v d=$((t1 - t0)) -v s="$seconds" \
  'BEGIN { printf "gateway idle with 500 objects: %.3f CPU seconds per minute (%.2f%% of one core)\n", d / 1e9 * 60 / s, d / 1e9 / s * 100 }'
VBG_GATEWAY_PORT=$port "$bench" --benchmark_filter='OverLoopback'
kill -INT $pid
wait $pid
