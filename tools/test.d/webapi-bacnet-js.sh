#!/usr/bin/env bash
# A BACnet configuration uploaded and applied through the web API (behind
# lighttpd, tests/webapi/webapi_bacnet_apply.py), then served by
# vemra-bacnet-gateway and read back by a real BACnet/IP client
# (@bacnet-js/client) across a veth pair (tools/test.d/bacnet-netns.bash).
set -euo pipefail
source "$(dirname "$0")/bacnet-netns.bash"
gateway=$build/vemra-bacnet-gateway/vemra-bacnet-gateway
webapi=$build/webapi/webapi
vault=$build/vault/vemra-vault
ubus=$build/platform/ubus/ubus
uci=$build/platform/uci/uci
for program in "$gateway" "$webapi" "$vault" "$ubus" "$uci"; do
  [ -x "$program" ] || { echo "$program not built" >&2; exit 1; }
done
[ "${1:-}" = inside ] || NSRUN_OPTS="--tmpfs /etc/vemra --tmpfs /mnt/mtdblock7 --tmpfs /mnt/mmcblk0p1" \
  bacnet_enter "$0" "$top/tests/webapi/js/webapi-bacnet.test.mjs"

bacnet_link
work=$(mktemp -d)
mkdir -p /usr/share/vemra
"$top/tools/ksf-build" "$top/tools/sim/spec.json" -o /usr/share/vemra/kelo_specification.ksf
name="applied-through-webapi"
instance=$(ip netns exec bsrv /usr/bin/python3 "$top/tests/webapi/webapi_bacnet_apply.py" --webapi "$webapi" \
  --vault "$vault" --ubus "$ubus" --uci "$uci" --config "$top/tools/sim/bacnet-gateway.json" --name "$name")
start_broker
ip netns exec bsrv env BACNET_IFACE=veth-s "$gateway" -D -d "$instance" /etc/vemra/bacnet-config.cbor \
  > "$work/gateway.out" 2>&1 &
gateway_pid=$!
wait_until 60 grep -q 'entering main loop' "$work/gateway.out" || { cat "$work/gateway.out"; exit 1; }
status=0
bacnet_client webapi-bacnet.test.mjs INSTANCE="$instance" NAME="$name" || status=$?
kill -INT "$gateway_pid"
wait "$gateway_pid" || true
[ $status = 0 ] || tail -50 "$work/gateway.out"
exit $status
