#!/usr/bin/env bash
# Runs a real BACnet/IP client (@bacnet-js/client from npm, pinned by the lock
# file) against vemra-bacnet-gateway. Gateway (with its broker and the
# configuration store's tool) and client live in two network namespaces
# joined by a veth pair, inside a private namespace of tools/nsrun. The
# gateway reads the configuration container written by tools/bacnet-config-build.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${VM_BUILD_DIR:-$top/build-ci}
[ -x "$build/vemra-bacnet-gateway/vemra-bacnet-gateway" ] || build=$top/build
gateway=$build/vemra-bacnet-gateway/vemra-bacnet-gateway
uci=$build/platform/uci/uci
[ -x "$gateway" ] && [ -x "$uci" ] || { echo "vemra-bacnet-gateway or uci not built" >&2; exit 1; }

npmdir=$build/npm-bacnet-gateway
if [ "${1:-}" != inside ]; then
  command -v npm >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm </dev/null
  mkdir -p "$npmdir"
  cp "$top/tests/bacnet-gateway/js/package.json" "$top/tests/bacnet-gateway/js/package-lock.json" "$npmdir/"
  if ! cmp -s "$npmdir/package-lock.json" "$npmdir/.installed-lock"; then
    (cd "$npmdir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$npmdir/package-lock.json" "$npmdir/.installed-lock"
  fi
  cp "$top/tests/bacnet-gateway/js/gateway.test.mjs" "$npmdir/"
  exec "$top/tools/nsrun" -- bash "$0" inside
fi

ip netns add bsrv
ip netns add bcli
ip link add veth-s netns bsrv type veth peer name veth-c netns bcli
ip -n bsrv addr add 10.147.0.1/24 broadcast 10.147.0.255 dev veth-s
ip -n bcli addr add 10.147.0.2/24 broadcast 10.147.0.255 dev veth-c
for ns in bsrv bcli; do
  ip -n $ns link set lo up
done
ip -n bsrv link set veth-s up
ip -n bcli link set veth-c up

# The configuration store's tool and its settings: the serial number and the
# DeviceCommunicationControl password.
install -m 0755 "$uci" /usr/sbin/uci
mkdir -p /etc/config /etc/vemra
cat > /etc/config/vemra <<'CONF'
config device 'device'
	option serial 'VT0012345678X'

config bacnet 'bacnet'
	option dccPassword 's3cret'
CONF

work=$(mktemp -d)
# The built-in bus specification: the simulator's.
mkdir -p /usr/share/vemra
"$top/tools/ksf-build" "$top/tools/sim/spec.json" -o /usr/share/vemra/kelo_specification.ksf
"$top/tools/bacnet-config-build" "$top/tests/bacnet-gateway/gateway-config.json" -o /etc/vemra/bacnet-config.cbor
start_broker() {
  ip netns exec bsrv mosquitto -p 1883 > "$work/mosquitto.out" 2>&1 &
  broker=$!
  for _ in $(seq 1 100); do
    ip netns exec bsrv bash -c 'exec 3<>/dev/tcp/127.0.0.1/1883' 2>/dev/null && break
    sleep 0.05
  done
}
start_broker
# The container is found from the ".json" name; "-b" also writes its JSON text.
cd "$work"
ip netns exec bsrv env BACNET_IFACE=veth-s "$gateway" -D -d 4711 -b "$work/saved.json" \
  /etc/vemra/bacnet-config.json > "$work/gateway.out" 2>&1 &
gateway_pid=$!
for _ in $(seq 1 200); do
  grep -q 'entering main loop' "$work/gateway.out" 2>/dev/null && break
  sleep 0.05
done
grep -q 'entering main loop' "$work/gateway.out" || { cat "$work/gateway.out"; exit 1; }
cmp -s "$work/saved.json" <(/usr/bin/python3 -c 'import cbor2,sys; sys.stdout.write(cbor2.load(open("/etc/vemra/bacnet-config.cbor","rb"))[6])') \
  || { echo "saved JSON differs from the container's"; exit 1; }

capture=${BACNET_CAPTURE:-$work/capture.pcap}
ip netns exec bsrv tshark -q -i veth-s -f 'udp port 47808' -w "$capture" >/dev/null 2>&1 &
tshark_pid=$!
for _ in $(seq 1 100); do [ -s "$capture" ] && break; sleep 0.05; done

status=0
(cd "$npmdir" && ip netns exec bcli env SERVER=10.147.0.1 BROADCAST=10.147.0.255 INSTANCE=4711 \
  PASSWORD=s3cret SERIAL=VT0012345678 node --test --test-reporter=tap gateway.test.mjs) || status=$?
sleep 0.3
kill "$tshark_pid" 2>/dev/null || true
wait "$tshark_pid" 2>/dev/null || true
packets=$(tshark -r "$capture" -Y bacnet 2>/dev/null | wc -l)
bad=$(tshark -r "$capture" -Y '_ws.malformed || _ws.expert.severity >= "warning" || bacapp.bad_tag' 2>/dev/null | wc -l)
echo "capture: $packets BACnet packets, $bad malformed"
if [ "$packets" -lt 50 ] || [ "$bad" != 0 ]; then
  tshark -r "$capture" -Y '_ws.malformed || _ws.expert.severity >= "warning" || bacapp.bad_tag' -V 2>/dev/null | head -200
  status=1
fi
# A second gateway finds the port taken: it says so once and stops with status 1.
second=0
ip netns exec bsrv env BACNET_IFACE=veth-s "$gateway" -d 4712 /etc/vemra/bacnet-config.cbor > "$work/second.out" 2>&1 \
  || second=$?
if [ "$second" != 1 ] || ! grep -q 'could not open the BACnet/IP datalink' "$work/second.out"; then
  echo "second gateway: status $second"; cat "$work/second.out"; status=1
fi

# A broker restart: the gateway connects again by itself (the broker is away
# for a moment, so reconnects fail first).
kill "$broker"
wait "$broker" 2>/dev/null || true
sleep 1.5
start_broker
reconnected=0
for _ in $(seq 1 100); do
  grep -q 'as vbg' "$work/mosquitto.out" && { reconnected=1; break; }
  sleep 0.1
done
if [ $reconnected != 1 ]; then
  echo "the gateway did not connect to the restarted broker"; cat "$work/mosquitto.out"; status=1
fi

# SIGINT ends the gateway cleanly with status 0.
kill -INT "$gateway_pid"
gateway_status=0
wait "$gateway_pid" || gateway_status=$?
if [ "$gateway_status" != 0 ] || ! grep -q 'received termination request' "$work/gateway.out"; then
  echo "gateway ended with status $gateway_status"; status=1
fi
if [ $status != 0 ]; then
  echo "gateway output:"; tail -100 "$work/gateway.out"
fi
exit $status
