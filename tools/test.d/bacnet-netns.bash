# Sourced by the BACnet client scripts of this directory: the real client
# @bacnet-js/client (pinned by tests/bacnet/js/package-lock.json) on one side
# of a veth pair, the device under test on the other, both inside a private
# namespace of tools/nsrun, so broadcasts cross as on a LAN and nothing
# touches the host's network.
#
#   bacnet_enter SCRIPT TESTFILE...   outside: installs the client (again only
#                                     when the lock changes), copies the test
#                                     files next to it and re-runs SCRIPT
#                                     inside tools/nsrun with "inside" (nsrun
#                                     options in NSRUN_OPTS)
#   bacnet_link                       inside: namespaces bsrv (10.147.0.1, veth-s)
#                                     and bcli (10.147.0.2, veth-c)
#   bacnet_capture_start / _check     tshark on the device's side; the check
#                                     fails on fewer than 50 BACnet packets or
#                                     on anything tshark finds malformed
#   bacnet_client TESTFILE VAR=VALUE...  runs the node tests in bcli
#   wait_until SECONDS COMMAND...     polls COMMAND every 50 ms

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VM_BUILD_DIR:-$top/build-ci}
[ -x "$build/vemra-bacnet-gateway/vemra-bacnet-gateway" ] || build=$top/build
npmdir=$build/npm-bacnet
BACNET_SERVER=10.147.0.1
BACNET_BROADCAST=10.147.0.255

bacnet_enter() {
  local script=$1
  shift
  # Installed outside the namespaces (they have no network). Debian's nodejs
  # comes without npm; other node packages bring their own.
  command -v npm >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm </dev/null
  mkdir -p "$npmdir"
  cp "$top/tests/bacnet/js/package.json" "$top/tests/bacnet/js/package-lock.json" "$npmdir/"
  if ! cmp -s "$npmdir/package-lock.json" "$npmdir/.installed-lock"; then
    (cd "$npmdir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$npmdir/package-lock.json" "$npmdir/.installed-lock"
  fi
  cp "$top/tests/bacnet/js/bacnet-helpers.mjs" "$@" "$npmdir/"
  # shellcheck disable=SC2086
  exec "$top/tools/nsrun" ${NSRUN_OPTS:-} -- bash "$script" inside
}

bacnet_link() {
  ip netns add bsrv
  ip netns add bcli
  ip link add veth-s netns bsrv type veth peer name veth-c netns bcli
  ip -n bsrv addr add $BACNET_SERVER/24 broadcast $BACNET_BROADCAST dev veth-s
  ip -n bcli addr add 10.147.0.2/24 broadcast $BACNET_BROADCAST dev veth-c
  local ns
  for ns in bsrv bcli; do
    ip -n $ns link set lo up
  done
  ip -n bsrv link set veth-s up
  ip -n bcli link set veth-c up
  # The client's ports above 47808, so that tshark decodes every reply as
  # BACnet (it tries the lower port's dissector first: 37008 would be TZSP).
  ip netns exec bcli sysctl -q -w net.ipv4.ip_local_port_range="49152 60999"
}

wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

bacnet_capture_start() {
  capture=${BACNET_CAPTURE:-$(mktemp -d)/capture.pcap}
  ip netns exec bsrv tshark -q -i veth-s -f 'udp port 47808' -w "$capture" >/dev/null 2>&1 &
  tshark_pid=$!
  wait_until 60 test -s "$capture" || true
}

# Stops the capture; 1 when it shows a fault.
bacnet_capture_check() {
  sleep 0.3
  kill "$tshark_pid" 2>/dev/null || true
  wait "$tshark_pid" 2>/dev/null || true
  local filter='_ws.malformed || _ws.expert.severity >= "warning" || bacapp.bad_tag'
  local packets bad
  packets=$(tshark -r "$capture" -Y bacnet 2>/dev/null | wc -l)
  bad=$(tshark -r "$capture" -Y "$filter" 2>/dev/null | wc -l)
  echo "capture: $packets BACnet packets, $bad malformed"
  if [ "$packets" -lt 50 ] || [ "$bad" != 0 ]; then
    tshark -r "$capture" -Y "$filter" -V 2>/dev/null | head -200
    return 1
  fi
}

bacnet_client() {
  local file=$1
  shift
  (cd "$npmdir" && ip netns exec bcli env SERVER=$BACNET_SERVER BROADCAST=$BACNET_BROADCAST "$@" \
    node --test --test-reporter=tap "$file")
}

start_broker() {
  ip netns exec bsrv mosquitto -p 1883 >> "$work/mosquitto.out" 2>&1 &
  broker=$!
  wait_until 60 ip netns exec bsrv bash -c 'exec 3<>/dev/tcp/127.0.0.1/1883' 2>/dev/null
}
