#!/usr/bin/env bash
# Runs the gateway's main job on this host: installs what it needs, builds,
# then starts inside tools/nsrun (private mount, network and PID namespaces)
# a private MQTT broker, a placeholder for the secret store's key file, the
# bus simulator on pseudo-terminals at /dev/ttyS1 and /dev/ttyS2, and
# vemra-backend and vemra-bacnet-gateway (with tools/sim/bacnet-gateway.json as
# its configuration container), and shows the live bus traffic on MQTT: every topic, and
# each packet record decoded; then the recordings: the day files of
# snapshots (every 5 s) and raw bytes, listed with their sizes once the
# backend is up and again after it has ended and written its buffers. Runs until Ctrl-C, or for GATEWAY_SECONDS
# (20 by default) when standard input is not a terminal. Nothing is left
# running or changed on the host afterwards (the build directory stays).
#
#   bash tools/run-gateway.sh
#
# GATEWAY_HARDWARE picks the hardware variant ("GX7" or "TR9": two bus lines
# on their own serial ports).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "${GATEWAY_INSIDE:-}" != 1 ]; then
  bash "$top/tools/install-deps.sh" run
  build="$top/build-gateway"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM_BUILD_TESTS=OFF \
    -DVM_BUILD_BENCHMARKS=OFF > /dev/null
  cmake --build "$build" -j "$(nproc)" --target vemra-backend vemra-bacnet-gateway bacnet-read
  seconds=0
  [ -t 0 ] || seconds=${GATEWAY_SECONDS:-20}
  exec env GATEWAY_INSIDE=1 GATEWAY_BUILD="$build" GATEWAY_SECONDS="$seconds" \
    "$top/tools/nsrun" --mosquitto --overlay /dev -- "$0"
fi

hardware=${GATEWAY_HARDWARE:-GX7}
case "$hardware" in
  GX7|TR9) ;;
  *) echo "run-gateway: hardware $hardware is not supported here (its bus runs through the display controller)" >&2
     exit 2 ;;
esac
mkdir -p /usr/share/vemra /etc/vemra
printf '{"hardwareId": "%s"}\n' "$hardware" > /usr/share/vemra/firmware-info.json
# The bus specification of the simulated controllers, and the BACnet gateway's configuration.
"$top/tools/ksf-build" "$top/tools/sim/spec.json" -o /usr/share/vemra/kelo_specification.ksf
"$top/tools/bacnet-config-build" "$top/tools/sim/bacnet-gateway.json" -o /etc/vemra/bacnet-config.cbor
# The secret store's temporary public keys: an array of five with its magic.
/usr/bin/python3 -c 'import cbor2, os, sys
sys.stdout.buffer.write(cbor2.dumps([0x0FB964C2, os.urandom(32), os.urandom(80), os.urandom(32), os.urandom(112)]))' \
  > /tmp/vemra-vault.key

# Recordings in the internal directory: a snapshot every 5 s and the raw bytes.
mkdir -p /etc/config /usr/share/vemra/recorded-data
printf "config logging 'logging'\n\toption interval '5'\n\toption mode 'cyclic'\n\toption rawDataLoggingEnabled '1'\n" \
  > /etc/config/vemra
show_recordings() {
  echo "run-gateway: recordings $1"
  ls -l /var/run/vemra/current_packets.kelo /usr/share/vemra/recorded-data/* 2>/dev/null | awk '{printf "  %9d  %s\n", $5, $NF}'
}

sim="$top/tools/sim/kelo-sim"
"$sim" --pty /dev/ttyS1 > /dev/null &
"$sim" --pty /dev/ttyS2 --controllers 1 --address 0x7331 --offer-every 0 --period-scale 3 > /dev/null &
while [ ! -e /dev/ttyS1 ] || [ ! -e /dev/ttyS2 ]; do sleep 0.05; done

mosquitto_sub -h 127.0.0.1 -v -F '%t %x' -t 'kelo/#' \
  | /usr/bin/python3 "$top/tools/sim/kelo-watch" "$top/tools/sim/spec.json" &
sleep 0.3
"$GATEWAY_BUILD/backend/vemra-backend" &
backend=$!
# The BACnet/IP device on this sandbox's loopback interface, its log in /tmp.
(cd /tmp && BACNET_IFACE=lo exec "$GATEWAY_BUILD/vemra-bacnet-gateway/vemra-bacnet-gateway" -d 0 \
  /etc/vemra/bacnet-config.json > /tmp/bacnet-gateway.log 2>&1) &
bacnet=$!
show_bacnet() {
  echo "run-gateway: BACnet device 4711 on 127.0.0.1 (bacnet-read 127.0.0.1 TYPE INSTANCE [PROPERTY]):"
  local what
  for what in "8 4711 77 device name" "0 1 85 collector temperature" "2 1 85 store setpoint" \
              "19 1 85 operating mode" "44 1 85 controller clock"; do
    set -- $what
    printf '  %-24s %s\n' "${*:4}" "$("$GATEWAY_BUILD/platform/bacnet/demo/bacnet-read" 127.0.0.1 "$1" "$2" "$3" 2>&1 | tr '\n' ' ')"
  done
}

finish() {
  show_bacnet
  kill -INT "$bacnet" 2>/dev/null || true
  kill "$backend" 2>/dev/null || true
  wait "$backend" "$bacnet" 2>/dev/null || true
  show_recordings "after the backend ended"
}
trap 'echo; echo "run-gateway: stopped"; finish; exit 0' INT TERM
sleep 1.5
show_recordings "1.5 s after start"
show_bacnet
if [ "$GATEWAY_SECONDS" -gt 0 ]; then
  echo "run-gateway: showing the bus for $GATEWAY_SECONDS s"
  sleep "$GATEWAY_SECONDS" &
  wait $! || true
else
  echo "run-gateway: showing the bus until Ctrl-C"
  wait "$backend" || true
fi
finish
