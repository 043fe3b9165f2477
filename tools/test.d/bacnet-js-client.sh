#!/usr/bin/env bash
# Runs a real BACnet/IP client (@bacnet-js/client) against the layer's demo
# server, each on one side of a veth pair (tools/test.d/bacnet-netns.bash).
set -euo pipefail
source "$(dirname "$0")/bacnet-netns.bash"
server_bin=$build/platform/bacnet/demo/bacnet-demo-server
[ -x "$server_bin" ] || { echo "bacnet-demo-server not built" >&2; exit 1; }
[ "${1:-}" = inside ] || bacnet_enter "$0" "$top/tests/bacnet/js/client.test.mjs"

bacnet_link
work=$(mktemp -d)
mkfifo "$work/commands"
ip netns exec bsrv env BACNET_IFACE=veth-s "$server_bin" -d 4711 -n js-test-device \
  --ai 21.5 --av 40 --bi 1 --bv 0 --msv 2 --date 2024-02-29 --time 10:30:00 --password s3cret \
  < "$work/commands" > "$work/server.out" 2>&1 &
server=$!
exec 3> "$work/commands" # keeps the server's input open
wait_until 60 grep -q '^ready' "$work/server.out" || { cat "$work/server.out"; exit 1; }

bacnet_capture_start
status=0
bacnet_client client.test.mjs INSTANCE=4711 COMMANDS="$work/commands" PASSWORD=s3cret || status=$?
exec 3>&-
bacnet_capture_check || status=1
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
if [ $status != 0 ]; then
  echo "server output:"; cat "$work/server.out"
fi
exit $status
