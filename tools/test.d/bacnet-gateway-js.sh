#!/usr/bin/env bash
# Runs a real BACnet/IP client (@bacnet-js/client from npm, pinned by the lock
# file) against vemra-bacnet-gateway. Gateway (with its broker and the
# configuration store's tool) and client live in two network namespaces
# joined by a veth pair, inside a private namespace of tools/nsrun. The
# gateway reads the configuration container written by tools/bacnet-config-build.
set -euo pipefail
source "$(dirname "$0")/bacnet-netns.bash"
gateway=$build/vemra-bacnet-gateway/vemra-bacnet-gateway
uci=$build/platform/uci/uci
[ -x "$gateway" ] && [ -x "$uci" ] || { echo "vemra-bacnet-gateway or uci not built" >&2; exit 1; }
[ "${1:-}" = inside ] || bacnet_enter "$0" "$top/tests/bacnet-gateway/js/gateway.test.mjs"

bacnet_link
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
# The built-in bus description: the simulator's.
mkdir -p /usr/share/vemra
"$top/tools/ksf-build" "$top/tools/sim/spec.json" -o /usr/share/vemra/kelo_specification.ksf
"$top/tools/bacnet-config-build" "$top/tests/bacnet-gateway/gateway-config.json" -o /etc/vemra/bacnet-config.cbor
start_broker
# The container is found from the ".json" name; "-b" also writes its JSON text.
cd "$work"
ip netns exec bsrv env BACNET_IFACE=veth-s "$gateway" -D -d 4711 -b "$work/saved.json" \
  /etc/vemra/bacnet-config.json > "$work/gateway.out" 2>&1 &
gateway_pid=$!
wait_until 60 grep -q 'entering main loop' "$work/gateway.out" || { cat "$work/gateway.out"; exit 1; }
cmp -s "$work/saved.json" <(/usr/bin/python3 -c 'import cbor2,sys; sys.stdout.write(cbor2.load(open("/etc/vemra/bacnet-config.cbor","rb"))[6])') \
  || { echo "saved JSON differs from the container's"; exit 1; }

bacnet_capture_start
status=0
bacnet_client gateway.test.mjs INSTANCE=4711 PASSWORD=s3cret SERIAL=VT0012345678 || status=$?
bacnet_capture_check || status=1
# A second gateway finds the port taken: it says so once and stops with status 1.
second=0
ip netns exec bsrv env BACNET_IFACE=veth-s "$gateway" -d 4712 /etc/vemra/bacnet-config.cbor > "$work/second.out" 2>&1 \
  || second=$?
if [ "$second" != 1 ] || ! grep -q 'could not open the BACnet/IP datalink' "$work/second.out"; then
  echo "second gateway: status $second"; cat "$work/second.out"; status=1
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
