#!/usr/bin/env bash
# vemra-bacnet-gateway on a live bus, with a real BACnet/IP client
# (@bacnet-js/client, tools/test.d/bacnet-netns.bash): the bus simulator's
# controller on a pseudo-terminal, vemra-backend, the bus value cache daemon,
# the broker and the gateway with the demo configuration
# (tools/sim/bacnet-gateway.json) in one network namespace, the client in the
# other. The client asks this script, through a FIFO, to restart the cache
# daemon or the broker while the gateway keeps running.
set -euo pipefail
NSRUN_OPTS="--overlay /dev"
source "$(dirname "$0")/bacnet-netns.bash"
gateway=$build/vemra-bacnet-gateway/vemra-bacnet-gateway
backend=$build/backend/vemra-backend
cache=$build/kelo-cache-daemon/vemra-kelo-cache-daemon
for program in "$gateway" "$backend" "$cache"; do
  [ -x "$program" ] || { echo "$program not built" >&2; exit 1; }
done
[ "${1:-}" = inside ] || bacnet_enter "$0" "$top/tests/bacnet-gateway/js/bus.test.mjs"

bacnet_link
work=$(mktemp -d)
mkdir -p /usr/share/vemra /etc/vemra
"$top/tools/ksf-build" "$top/tools/sim/spec.json" -o /usr/share/vemra/kelo_specification.ksf
"$top/tools/bacnet-config-build" "$top/tools/sim/bacnet-gateway.json" -o /etc/vemra/bacnet-config.cbor
printf '{"hardwareId": "GX7"}\n' > /usr/share/vemra/firmware-info.json
/usr/bin/python3 -c 'import cbor2, os; open("/tmp/vemra-vault.key", "wb").write(cbor2.dumps(
  [0x0FB964C2, os.urandom(32), os.urandom(80), os.urandom(32), os.urandom(112)]))'
start_broker

# The demo controller (its requests logged) on the first line; the second stays
# quiet, and open for as long as the test runs (the backend opens both).
sim=$top/tools/sim/kelo-sim
ip netns exec bsrv "$sim" --pty /dev/ttyS1 --baud 0 --offer-every 1 --offer-hold 0.5 --controllers 1 -v \
  > /dev/null 2> "$work/sim.log" &
ip netns exec bsrv "$sim" --pty /dev/ttyS2 --baud 0 --packets 0 --offer-every 0 --duration 3600 > /dev/null 2>&1 &
wait_until 60 test -e /dev/ttyS1 -a -e /dev/ttyS2 || { echo "no simulator ptys" >&2; exit 1; }

start_cache() {
  ip netns exec bsrv "$cache" >> "$work/cache.out" 2>&1 &
  cache_pid=$!
}
ip netns exec bsrv "$backend" > "$work/backend.out" 2>&1 &
start_cache
cd "$work"
ip netns exec bsrv env BACNET_IFACE=veth-s "$gateway" -D -d 0 /etc/vemra/bacnet-config.json \
  > "$work/gateway.out" 2>&1 &
gateway_pid=$!
wait_until 60 grep -q 'entering main loop' "$work/gateway.out" || { cat "$work/gateway.out"; exit 1; }

# Restarts asked for by the client, each answered on the control log when done.
mkfifo "$work/control"
exec 4<> "$work/control"
bacnet_capture_start
status=0
bacnet_client bus.test.mjs INSTANCE=4711 SIMLOG="$work/sim.log" CONTROL="$work/control" \
  CONTROL_LOG="$work/control.log" &
client=$!
while kill -0 "$client" 2>/dev/null; do
  read -r -t 0.2 -u 4 command || continue
  case "$command" in
    restart-cache)
      kill "$cache_pid"; wait "$cache_pid" 2>/dev/null || true
      start_cache ;;
    restart-broker)
      kill "$broker"; wait "$broker" 2>/dev/null || true
      sleep 1.5 # reconnects fail for a while
      start_broker ;;
  esac
  echo "$command done" >> "$work/control.log"
done
wait "$client" || status=$?
bacnet_capture_check || status=1

kill -INT "$gateway_pid"
gateway_status=0
wait "$gateway_pid" || gateway_status=$?
[ "$gateway_status" = 0 ] || { echo "gateway ended with status $gateway_status"; status=1; }
if [ $status != 0 ]; then
  echo "gateway output:"; grep -v "FINEST \[AI\]" "$work/gateway.out" | tail -${BUS_LOG_LINES:-60}
  echo "cache daemon output:"; tail -30 "$work/cache.out"
  echo "simulator requests:"; grep "rx datagram" "$work/sim.log" | grep -v "cmd=0x0[36]" | tail -20
fi
exit $status
