#!/usr/bin/env bash
# The backend's CPU time per second of wall-clock time with both bus lines
# saturated at 9600 baud by the simulator, a private broker and one
# subscriber to every bus topic, all inside tools/nsrun.
#
#   bench/backend-line-cpu.sh [BUILD_DIR] [SECONDS]
#
# Prints the CPU milliseconds per second (from schedstat) of vemra-backend,
# the bytes and packet records it published, and the same for the broker.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
seconds=${2:-10}
backend=$build/backend/vemra-backend
[ -x "$backend" ] || { echo "no $backend: build first" >&2; exit 1; }

if [ "${BENCH_INSIDE:-}" != 1 ]; then
  exec env BENCH_INSIDE=1 "$top/tools/nsrun" --mosquitto --overlay /dev -- "$0" "$build" "$seconds"
fi

mkdir -p /usr/share/vemra
echo '{"hardwareId": "GX7"}' > /usr/share/vemra/firmware-info.json
/usr/bin/python3 -c 'import cbor2, os, sys; sys.stdout.buffer.write(cbor2.dumps([0x0FB964C2, os.urandom(32), b"", os.urandom(32), b""]))' \
  > /tmp/vemra-vault.key
sim=$top/tools/sim/kelo-sim
"$sim" --pty /dev/ttyS1 --saturate --baud 9600 --offer-every 0 > /dev/null &
"$sim" --pty /dev/ttyS2 --saturate --baud 9600 --offer-every 0 --address 0x7331 > /dev/null &
while [ ! -e /dev/ttyS1 ] || [ ! -e /dev/ttyS2 ]; do sleep 0.05; done
mosquitto_sub -t 'kelo/#' -v > /tmp/bus.log &
"$backend" &
pid=$!
sleep 2

# Nanoseconds on the CPU, all threads.
ticks() { awk '{print $1}' "/proc/$1/schedstat"; }
broker=$(pgrep -x mosquitto | head -1)
b0=$(ticks $pid); m0=$(ticks "$broker"); s0=$(stat -c %s /tmp/bus.log)
sleep "$seconds"
b1=$(ticks $pid); m1=$(ticks "$broker"); s1=$(stat -c %s /tmp/bus.log)
records=$(grep -c '^kelo/[12]/rx/packet ' /tmp/bus.log || true)
awk -v b=$((b1 - b0)) -v m=$((m1 - m0)) -v s="$seconds" -v bytes=$((s1 - s0)) -v r="$records" 'BEGIN {
  printf "vemra-backend: %.2f ms CPU per second (two lines at 9600 baud)\n", b / 1e6 / s
  printf "mosquitto:     %.2f ms CPU per second\n", m / 1e6 / s
  printf "subscriber saw %d bytes of topic lines in %d s; %d packet records in all\n", bytes, s, r
}'
kill "$pid"
wait "$pid"
