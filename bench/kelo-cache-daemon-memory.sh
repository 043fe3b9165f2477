#!/usr/bin/env bash
# The cache daemon's memory under a flood of subscriptions from the local
# broker, and after their clean-up, inside tools/nsrun with a private broker.
#
#   bench/kelo-cache-daemon-memory.sh [BUILD_DIR] [CLIENTS] [ENTRIES]
#
# CLIENTS client ids (200) each subscribe ENTRIES value entries (500) of one
# device; then every one of them sends its clean-up request (its will). Prints
# the daemon's resident memory (VmRSS) at start, after the flood and after
# the clean-up, and how many requests it refused.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
clients=${2:-200}
entries=${3:-500}
daemon=$build/kelo-cache-daemon/vemra-kelo-cache-daemon
[ -x "$daemon" ] || { echo "no $daemon: build first" >&2; exit 1; }

if [ "${BENCH_INSIDE:-}" != 1 ]; then
  exec env BENCH_INSIDE=1 "$top/tools/nsrun" --mosquitto -- "$0" "$build" "$clients" "$entries"
fi

"$daemon" > /tmp/daemon.out 2>&1 &
pid=$!
until grep -q true <(timeout 1 mosquitto_sub -C 1 -t kcd/v1/status/online 2>/dev/null); do sleep 0.05; done
rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$pid/status"; }
echo "start:            $(rss)"

# Sends every request, then waits until the daemon has taken them all (it
# spends less than 5 ms of CPU time in half a second).
send() {
  /usr/bin/python3 - "$1" "$clients" "$entries" <<'PY'
import sys, cbor2, paho.mqtt.client as mqtt
what, clients, entries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
V = 0x01000000
def value(i):
    return [None, None, True, i + 1, False, 0, i % 2, False, 0, 0, False, 0, 0, 1000, 60000]
device = [0x7321, True, False, 0, True, False, 0, False, False, [value(i) for i in range(entries)]]
c = mqtt.Client()
c.connect("127.0.0.1", 1883)
c.loop_start()
for k in range(clients):
    cid, topic = f"flood{k}", f"flood/{k}/notify"
    if what == "subscribe":
        msg = [0x281AF5AF, V, [V], [cid, topic, [device]]]
    else:
        msg = [0x3BDB81B2, V, [V], [cid, topic, []]]
    c.publish("kcd/v1/subscribe", cbor2.dumps(msg), qos=1).wait_for_publish()
c.loop_stop()
c.disconnect()
PY
  local last=0 now
  while now=$(awk '{print $1}' "/proc/$pid/schedstat"); [ $((now - last)) -gt 5000000 ]; do
    last=$now
    sleep 0.5
  done
}
send subscribe
echo "after the flood:  $(rss)"
send cleanup
echo "after clean-up:   $(rss)"
echo "refused requests: $(grep -c 'refused' /tmp/daemon.out || true)"
grep -m 3 'refused' /tmp/daemon.out || true
