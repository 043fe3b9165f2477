#!/usr/bin/env bash
# Runs a real BACnet/IP client (@bacnet-js/client from npm, pinned by the
# lock file) against the demo server. Server and client live in two network
# namespaces joined by a veth pair with private test addresses, inside a
# private namespace of tools/nsrun, so nothing touches the host's network.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${VM_BUILD_DIR:-$top/build-ci}
[ -x "$build/platform/bacnet/demo/bacnet-demo-server" ] || build=$top/build
server_bin=$build/platform/bacnet/demo/bacnet-demo-server
[ -x "$server_bin" ] || { echo "bacnet-demo-server not built" >&2; exit 1; }

npmdir=$build/npm-bacnet
if [ "${1:-}" != inside ]; then
  # Installed outside the namespaces (they have no network), again only when the lock changes.
  # Debian's nodejs comes without npm; other node packages bring their own.
  command -v npm >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm </dev/null
  mkdir -p "$npmdir"
  cp "$top/tests/bacnet/js/package.json" "$top/tests/bacnet/js/package-lock.json" "$npmdir/"
  if ! cmp -s "$npmdir/package-lock.json" "$npmdir/.installed-lock"; then
    (cd "$npmdir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$npmdir/package-lock.json" "$npmdir/.installed-lock"
  fi
  cp "$top/tests/bacnet/js/client.test.mjs" "$npmdir/"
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

work=$(mktemp -d)
mkfifo "$work/commands"
ip netns exec bsrv env BACNET_IFACE=veth-s "$server_bin" -d 4711 -n js-test-device \
  --ai 21.5 --av 40 --bi 1 --bv 0 --msv 2 --date 2024-02-29 --time 10:30:00 --password s3cret \
  < "$work/commands" > "$work/server.out" 2>&1 &
server=$!
exec 3> "$work/commands" # keeps the server's input open
for _ in $(seq 1 100); do
  grep -q '^ready' "$work/server.out" 2>/dev/null && break
  sleep 0.05
done
grep -q '^ready' "$work/server.out" || { cat "$work/server.out"; exit 1; }

# The traffic is captured on the server's side; tshark's BACnet dissector
# must find nothing malformed in it (BACNET_CAPTURE keeps the capture).
capture=${BACNET_CAPTURE:-$work/capture.pcap}
ip netns exec bsrv tshark -q -i veth-s -f 'udp port 47808' -w "$capture" >/dev/null 2>&1 &
tshark_pid=$!
for _ in $(seq 1 100); do [ -s "$capture" ] && break; sleep 0.05; done

status=0
(cd "$npmdir" && ip netns exec bcli env SERVER=10.147.0.1 BROADCAST=10.147.0.255 INSTANCE=4711 \
  COMMANDS="$work/commands" PASSWORD=s3cret node --test --test-reporter=tap client.test.mjs) || status=$?
exec 3>&-
sleep 0.3
kill "$tshark_pid" "$server" 2>/dev/null || true
wait "$tshark_pid" "$server" 2>/dev/null || true
packets=$(tshark -r "$capture" -Y bacnet 2>/dev/null | wc -l)
bad=$(tshark -r "$capture" -Y '_ws.malformed || _ws.expert.severity >= "warning" || bacapp.bad_tag' 2>/dev/null | wc -l)
echo "capture: $packets BACnet packets, $bad malformed"
if [ "$packets" -lt 50 ] || [ "$bad" != 0 ]; then
  tshark -r "$capture" -Y '_ws.malformed || _ws.expert.severity >= "warning" || bacapp.bad_tag' -V 2>/dev/null | head -200
  status=1
fi
if [ $status != 0 ]; then
  echo "server output:"; cat "$work/server.out"
fi
exit $status
