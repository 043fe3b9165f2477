#!/usr/bin/env bash
# Runs the gateway's main job on this host: installs what it needs, builds,
# then starts inside tools/nsrun (private mount, network and PID namespaces)
# a private MQTT broker, the secret store, the bus simulator on
# pseudo-terminals at /dev/ttyS1 and /dev/ttyS2, vemra-backend, the bus value
# cache (vemra-kelo-cache-daemon with one cache client printing its
# subscribed values as they change), vemra-bacnet-gateway (with
# tools/sim/bacnet-gateway.json as its configuration container) and the web
# API behind lighttpd (reachable from the host on 127.0.0.1:${WEBAPI_PORT:-8080}),
# Kelo/TCP (the host's 127.0.0.1:7053, 7054 and 7055 lead to the backend's ports),
# and shows the live bus traffic on MQTT: every topic, and
# each packet record decoded; then the recordings: the day files of
# snapshots (every 5 s) and raw bytes, listed with their sizes once the
# backend is up and again after it has ended and written its buffers. The
# Modbus/TCP server serves the demo register map (tools/sim/modbus-map.json)
# on port 502 and is read with pymodbus every 5 s. Runs until Ctrl-C, or for GATEWAY_SECONDS
# (20 by default) when standard input is not a terminal. Beside them run the
# power forwarder vmg against a Modbus meter stand-in (its power messages on
# "vemra/lpc/request" are shown too) and the upload daemon against a local
# FTP server and a stand-in of its SMS router, with its clock started ten
# seconds before the day's upload time (faketime), so that its rows, one
# upload pass and one SMS poll show within the run; the server's directory
# and the messages left on the router are listed at the end. The status LEDs are
# plain files at their sysfs paths: the boot LED indicator firstlight blinks
# them until the backend starts, then the backend's housekeeping sets their
# pattern and starts the task runner's periodic jobs: the real vemra-worker
# behind a wrapper on PATH that logs their command lines (shown at the end),
# with recording stand-ins for the commands that would change the host; the
# LAN-LED job's LED files are shown too. The captive-portal responder
# portal-httpd answers on port 8080 (the host's 127.0.0.1:${PORTAL_PORT:-8081});
# one client is shown before and after its log-in through the web API. Nothing is left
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
  cmake --build "$build" -j "$(nproc)" --target vemra-backend vemra-kelo-cache-daemon kelo-cache-probe \
    vemra-bacnet-gateway bacnet-read vemra-vault webapi ubus vmg vemra-kelo-data-daemon meter-standin \
    vemra-kelo-modbus-daemon firstlight vemra-worker vemra-worker-full vm-update-probe portal-httpd
  seconds=0
  [ -t 0 ] || seconds=${GATEWAY_SECONDS:-20}
  # The web server runs inside the sandbox's own network; this forwards the
  # host's port to it through a socket in the build directory.
  rm -f "$build/webapi.sock"
  socat TCP-LISTEN:"${WEBAPI_PORT:-8080}",bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:"$build/webapi.sock" &
  forward=$!
  # The Kelo/TCP ports the same way: 7053 (password), 7054 (pre-authorised)
  # and 7055 (the tunnel's end) on the host's 127.0.0.1.
  forwards=$forward
  for port in 7053 7054 7055; do
    rm -f "$build/kelotcp-$port.sock"
    socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:"$build/kelotcp-$port.sock" &
    forwards="$forwards $!"
  done
  # The captive-portal responder's port 8080 on the host's
  # 127.0.0.1:${PORTAL_PORT:-8081}.
  rm -f "$build/portal.sock"
  socat TCP-LISTEN:"${PORTAL_PORT:-8081}",bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:"$build/portal.sock" &
  forwards="$forwards $!"
  trap 'kill $forwards 2>/dev/null || true' EXIT
  status=0
  env GATEWAY_INSIDE=1 GATEWAY_BUILD="$build" GATEWAY_SECONDS="$seconds" \
    "$top/tools/nsrun" --private-root --mosquitto --overlay /dev --tmpfs /mnt/mtdblock7 --tmpfs /sys/class -- "$top/tools/run-gateway.sh" || status=$?
  exit $status
fi

hardware=${GATEWAY_HARDWARE:-GX7}
case "$hardware" in
  GX7|TR9) ;;
  *) echo "run-gateway: hardware $hardware is not supported here (its bus runs through the display controller)" >&2
     exit 2 ;;
esac
mkdir -p /usr/share/vemra /etc/vemra
printf '{"hardwareId": "%s"}\n' "$hardware" > /usr/share/vemra/firmware-info.json
# The bus description of the simulated controllers, and the BACnet gateway's configuration.
"$top/tools/ksf-build" "$top/tools/sim/spec.json" -o /usr/share/vemra/kelo_specification.ksf
"$top/tools/bacnet-config-build" "$top/tools/sim/bacnet-gateway.json" -o /etc/vemra/bacnet-config.cbor
# The secret store, with a key partition of its own (a tmpfs here, so there
# is nothing to mount or unmount).
mkdir -p /mnt/mtdblock7/vemra /tmp/gateway-bin
echo '{"prngSeed":"5eed1234","pwdStrategy":"1"}' > /mnt/mtdblock7/vemra/device-info.json
printf '#!/bin/sh\nexit 0\n' > /tmp/gateway-bin/umount
chmod 755 /tmp/gateway-bin/umount
PATH=/tmp/gateway-bin:$PATH "$GATEWAY_BUILD/vault/vemra-vault" > /dev/null &
while [ ! -S /tmp/vemra-vault.sock ]; do sleep 0.05; done

# Recordings in the internal directory: a snapshot every 5 s and the raw bytes.
mkdir -p /etc/config /usr/share/vemra/recorded-data
printf "config logging 'logging'\n\toption interval '5'\n\toption mode 'cyclic'\n\toption rawDataLoggingEnabled '1'\n\nconfig user 'user'\n\toption dataLivePublicAccess '1'\n\toption dataDownloadPublicAccess '0'\n" \
  > /etc/config/vemra
# The upload service: a row every 5 s, uploads at 06:00 UTC to a local
# anonymous FTP server; SMS commands through a stand-in of the cellular
# router, taken only from the number in smsAllowedSenders.
packet=00_0010_7321_10_0100
cat >> /etc/config/vemra <<EOF_QUENTA
config quenta 'quenta'
	option enabled '1'
	option identification 'DEMO'
	option interval '5'
	option ftpHostname '127.0.0.1'
	option ftpPort '2121'
	option ftpUsername 'anonymous'
	option ftpDirectory '/upload/'
	option smsRouterType 'rut230'
	option smsRouterHostname '127.0.0.1:8088'
	option smsRouterUsername 'admin'
	option smsRouterPassword 'demo-router'
	option smsAllowedSenders '+4917000000001'
	option time0 '360'
	option time1 '-1'
	option time2 '-1'
	option time3 '-1'
	option time4 '-1'
	option time5 '-1'
	option values '[{"name":"collector","packetFieldId":"${packet}_temp_collector"},{"name":"collector_avg","packetFieldId":"${packet}_temp_collector","conversion":"average"},{"name":"pump_active","packetFieldId":"${packet}_pump_speed","conversion":"active"}]'
EOF_QUENTA
mkdir -p /tmp/quenta-ftp/upload && chmod 0777 /tmp/quenta-ftp/upload
/usr/bin/python3 -c 'import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
a = DummyAuthorizer(); a.add_anonymous("/tmp/quenta-ftp", perm="elradfmw")
FTPHandler.authorizer = a
FTPServer(("127.0.0.1", 2121), FTPHandler).serve_forever()' > /dev/null 2>&1 &
# The router's messages: a "connect" from the allowed number (run, then
# deleted) and a stranger's attempt to move the uploads (left on the router).
mkdir -p /tmp/sms-router
printf '%s\n' '[{"index": 1, "sender": "+4917000000001", "text": "connect"},' \
  ' {"index": 2, "sender": "+4917099999999", "text": "configFTP:198.51.100.7,x,y,/,21"}]' > /tmp/sms-router/messages.json
/usr/bin/python3 "$top/tests/quenta/sms-router.py" /tmp/sms-router --password demo-router > /dev/null 2>&1 &
# The power meter: 1.5 kW as a high-word-first float at input register 0.
printf '{"host":"127.0.0.1","port":1502,"deviceId":1,"unit":47,"valueRegister":0,"dataType":"float","bigEndian":true,"scalingRegister":0,"pollInterval":2}\n' \
  > /etc/vemra/vmg-modbus-config.json
"$GATEWAY_BUILD/tools/meter-standin" 1502 0=0x3FC0 1=0 > /dev/null &
show_recordings() {
  echo "run-gateway: recordings $1"
  ls -l /var/run/vemra/current_packets.kelo /usr/share/vemra/recorded-data/* 2>/dev/null | awk '{printf "  %9d  %s\n", $5, $NF}'
}

# The web API as the device serves it: set-user-id, run by the web server
# for "/api" (JSON-RPC), "/current" and "/log"; the web server serves the
# documentation of the installed and the uploaded register map itself.
mkdir -p /tmp/www /tmp/lighttpd
chown www-data /tmp/lighttpd
for name in api current log; do install -o root -m 4755 "$GATEWAY_BUILD/webapi/webapi" /tmp/www/$name; done
cat > /tmp/lighttpd/lighttpd.conf <<'CONF'
server.modules = ("mod_cgi", "mod_alias")
server.document-root = "/tmp/www"
server.bind = "127.0.0.1"
server.port = 80
server.username = "www-data"
server.groupname = "www-data"
server.errorlog = "/tmp/lighttpd/error.log"
cgi.assign = ("/api" => "", "/current" => "", "/log" => "")
alias.url = ("/modbus/UploadedModbusConfig.pdf" => "/tmp/uploaded-modbus-config.pdf",
             "/modbus/InstalledModbusConfig.pdf" => "/etc/vemra/modbus-config.pdf")
mimetype.assign = (".pdf" => "application/pdf")
# What another user may link at the uploaded documentation's path in /tmp
# is never served.
server.follow-symlink = "disable"
CONF
lighttpd -f /tmp/lighttpd/lighttpd.conf
socat UNIX-LISTEN:"$GATEWAY_BUILD/webapi.sock",fork TCP:127.0.0.1:80 &
echo "run-gateway: web API on http://127.0.0.1:${WEBAPI_PORT:-8080}/api"

# The captive-portal responder with its pages under /www/uam (the web API's
# log-in and log-off pages beside them), answering on port 8080.
mkdir -p /www/uam /var/state
[ -e /var/state/vemra ] || : > /var/state/vemra  # the run-time state tree, as other programs leave it
cp "$top/portal-httpd/uam/page0.html" "$top/webapi/uam/page2.html" "$top/webapi/uam/page4.html" /www/uam/
"$GATEWAY_BUILD/portal-httpd/portal-httpd" > /tmp/portal-httpd.log 2>&1 &
socat UNIX-LISTEN:"$GATEWAY_BUILD/portal.sock",fork TCP:127.0.0.1:8080 &
echo "run-gateway: captive portal on http://127.0.0.1:${PORTAL_PORT:-8081}/"
# A client before and after its log-in through the web API (here every
# client comes from 127.0.0.1).
show_portal() {
  local status=(grep -E '^(HTTP/|Location:)')
  printf '  responder, before the log-in:   %s\n' \
    "$(curl -s -i --max-time 15 http://127.0.0.1:8080/ | "${status[@]}" | tr -d '\r' | tr '\n' ' ')"
  printf '  web API log-in:                 %s\n' \
    "$(curl -s -i --max-time 15 -d user=demo http://127.0.0.1/api/uam/login | "${status[@]}" | tr -d '\r' | tr '\n' ' ')"
  printf '  responder, after the log-in:    %s\n' \
    "$(curl -s -i --max-time 15 http://127.0.0.1:8080/ | "${status[@]}" | tr -d '\r' | tr '\n' ' ')"
}

# Kelo/TCP for PC tools: remote access on, the plain port allowed, and the
# demo password (KELOTCP_PASSWORD) stored as the encrypted Argon2id string.
kelotcp_password=${KELOTCP_PASSWORD:-vemra-demo}
cat >> /etc/config/vemra <<EOF_REMOTE

config remote 'remote'
	option enabled '1'
	option allowInsecure '1'
	option encPassword '$(KELOTCP_PASSWORD="$kelotcp_password" /usr/bin/python3 -c "
import os, sys
sys.path.insert(0, '$top/tests/support')
import nacl.pwhash
from vault_options import encrypted_option
print(encrypted_option(nacl.pwhash.argon2id.str(os.environ['KELOTCP_PASSWORD'].encode(),
                                                opslimit=3, memlimit=1 << 20).decode()))")'
EOF_REMOTE
for port in 7053 7054 7055; do
  socat UNIX-LISTEN:"$GATEWAY_BUILD/kelotcp-$port.sock",fork TCP:127.0.0.1:$port &
done
echo "run-gateway: Kelo/TCP on 127.0.0.1:7053 (password $kelotcp_password), 7054 and 7055"

# A local update server (HTTPS, its test CA trusted inside the sandbox only)
# that offers a newer firmware; the update check asks it as the task
# runner's weekly query does and prints one line of its answer.
mkdir -p /tmp/update-server /mnt/mmcblk0p1/sdks/firmware
sh "$top/tests/update/make-test-ca.sh" /tmp/update-server --trust
printf '{"version": "2.5.0", "build": "101", "datecode": "20250101"}\n' > /tmp/update-server/firmware.json
printf '{"/api/update/query": {"file": "/tmp/update-server/firmware.json"}}\n' > /tmp/update-server/routes.json
/usr/bin/python3 "$top/tests/update/update-server.py" --cert /tmp/update-server/server.pem \
  --key /tmp/update-server/server-key.pem --routes /tmp/update-server/routes.json \
  --log /tmp/update-server/requests.log > /tmp/update-server/port &
for _ in $(seq 200); do [ -s /tmp/update-server/port ] && break; sleep 0.05; done
printf "config update 'update'\n\toption urlPrefix 'https://localhost:%s'\n\toption feed 'stable'\n" \
  "$(cut -d' ' -f2 /tmp/update-server/port)" >> /etc/config/vemra
echo "run-gateway: update check: $("$GATEWAY_BUILD/tools/update-probe/vm-update-probe" firmware 2>&1 | head -n 1)"

sim="$top/tools/sim/kelo-sim"
"$sim" --pty /dev/ttyS1 > /dev/null &
"$sim" --pty /dev/ttyS2 --controllers 1 --address 0x7331 --offer-every 0 --period-scale 3 > /dev/null &
while [ ! -e /dev/ttyS1 ] || [ ! -e /dev/ttyS2 ]; do sleep 0.05; done

mosquitto_sub -h 127.0.0.1 -v -F '%t %x' -t 'kelo/#' \
  | /usr/bin/python3 "$top/tools/sim/kelo-watch" "$top/tools/sim/spec.json" &
# The status LEDs: firstlight blinks them (the two alternate every 500 ms)
# until the backend takes over.
mkdir -p /sys/class/gpio/gpio41 /sys/class/gpio/gpio42
echo 1 > /sys/class/gpio/gpio41/value
echo 1 > /sys/class/gpio/gpio42/value
# The LAN LEDs of the task runner's LED job: the network LED and two GPIO
# LEDs of this variant; the switch reports port 0 up at 100 Mbit/s.
netdata=/sys/class/leds/vemra:eth0:netdata
mkdir -p "$netdata" /sys/class/gpio/gpio40 /sys/class/gpio/gpio39
for file in trigger device_name link rx tx brightness; do echo - > "$netdata/$file"; done
echo - > /sys/class/gpio/gpio40/value
echo - > /sys/class/gpio/gpio39/value
printf '#!/bin/sh\nprintf "Port 0:\\n\\tlink: port:0 link:up speed:100baseT full-duplex\\n"\n' > /usr/sbin/swconfig
chmod 755 /usr/sbin/swconfig
show_lan_leds() {
  echo "run-gateway: LAN LEDs ($1): network LED trigger=$(cat $netdata/trigger) device=$(cat $netdata/device_name)" \
       "brightness=$(cat $netdata/brightness) gpio40=$(cat /sys/class/gpio/gpio40/value) gpio39=$(cat /sys/class/gpio/gpio39/value)"
}
show_lan_leds "before the backend"
# The task runner: the real one, behind a wrapper that logs each job's
# command line; the commands that would change the host (the clock, a
# reboot, flash, passwords, the radio, the init scripts) are stand-ins that
# log too.
printf '#!/bin/sh\necho "$*" >> /tmp/worker.log\nexec %s "$@"\n' "$GATEWAY_BUILD/worker/vemra-worker" \
  > /tmp/gateway-bin/vemra-worker
chmod 755 /tmp/gateway-bin/vemra-worker
for name in date reboot mtd passwd sysupgrade wifi; do
  printf '#!/bin/sh\necho "%s $*" >> /tmp/host-commands.log\n' "$name" > /tmp/gateway-bin/$name
  chmod 755 /tmp/gateway-bin/$name
done
mkdir -p /etc/init.d
for name in network avahi-daemon dropbear uhttpd vemra-bacnet-gateway vemra-kelo-modbus-daemon vemra-pvs-bridge; do
  printf '#!/bin/sh\necho "/etc/init.d/%s $*" >> /tmp/host-commands.log\n' "$name" > /etc/init.d/$name
  chmod 755 /etc/init.d/$name
done
mkdir -p /sys/class/gpio/gpio37  # the push button, released
echo 1 > /sys/class/gpio/gpio37/value
printf "\nconfig vpn 'vpn'\n\toption enabled '0'\n" >> /etc/config/vemra
show_leds() {
  echo "run-gateway: status LEDs ($1; 0 on, 1 off): gpio41=$(cat /sys/class/gpio/gpio41/value) gpio42=$(cat /sys/class/gpio/gpio42/value)"
}
"$GATEWAY_BUILD/firstlight/firstlight" &
firstlight=$!
for i in 1 2 3; do sleep 0.3; show_leds "boot"; done
kill -TERM "$firstlight"
wait "$firstlight" || true
PATH=/tmp/gateway-bin:$PATH "$GATEWAY_BUILD/backend/vemra-backend" &
backend=$!
# The BACnet/IP device on this sandbox's loopback interface, its log in /tmp.
(cd /tmp && BACNET_IFACE=lo exec "$GATEWAY_BUILD/vemra-bacnet-gateway/vemra-bacnet-gateway" -d 0 \
  /etc/vemra/bacnet-config.json > /tmp/bacnet-gateway.log 2>&1) &
bacnet=$!
show_bacnet() {
  echo "run-gateway: BACnet device 4711 on 127.0.0.1 (bacnet-read 127.0.0.1 TYPE INSTANCE [PROPERTY]):"
  local what
  for what in "8 4711 77 device name" "0 1 85 collector temperature" "0 5 85 measurement" \
              "2 1 85 store setpoint" "5 1 85 holiday mode" "19 1 85 operating mode" "44 1 85 controller clock"; do
    set -- $what
    printf '  %-24s %s\n' "${*:4}" "$("$GATEWAY_BUILD/platform/bacnet/demo/bacnet-read" 127.0.0.1 "$1" "$2" "$3" 2>&1 | tr '\n' ' ')"
  done
}
TZ=UTC FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f "@$(date -u +%F) 05:59:50" \
  "$GATEWAY_BUILD/kelo-data-daemon/vemra-kelo-data-daemon" -v | sed -u 's/^/upload: /' &

# The bus value cache: its daemon, started after the broker as on the device,
# and one cache client that subscribes three values of the demo controller
# and prints each change as "cache: value N ADDRESS flags=.. cached=1
# value=V": 0 a packet field (collector temperature, 0.1 degrees), 1 a value
# by id that the simulator changes every 2 s, 2 a value by hash.
"$top/tools/ksf-build" "$top/tools/sim/spec.json" -o /tmp/demo-spec.ksf > /dev/null
"$GATEWAY_BUILD/kelo-cache-daemon/vemra-kelo-cache-daemon" &
cache=$!
"$GATEWAY_BUILD/tools/cache-probe/kelo-cache-probe" --client demo --notify demo/notify --spec /tmp/demo-spec.ksf \
  field:01_0010_7321_10_0100_temp_collector id:0x7321:0x0124:1:2000 hash:0x7321:0x1A2B3C4D:0:10000 \
  < /dev/null > >(sed -u 's/^/cache: /') &
probe=$! # the probe itself, not a pipeline that would outlive a kill of its last command

# The Modbus/TCP server on the demo register map, its values from the cache.
mkdir -p /etc/vemra
/usr/bin/python3 "$top/tools/modbus-map-build" "$top/tools/sim/modbus-map.json" --spec /tmp/demo-spec.ksf \
  -o /etc/vemra/modbus-config.cbor
"$GATEWAY_BUILD/kelo-modbus-daemon/vemra-kelo-modbus-daemon" > /dev/null &
modbus=$!
# The server answers nobody when the power forwarder already ran at its
# start (both would send power values), so the forwarder starts only once
# the server listens.
until ss -Hltn 'sport = :502' | grep -q .; do
  kill -0 "$modbus" 2>/dev/null || { echo "run-gateway: the Modbus/TCP server ended at start" >&2; break; }
  sleep 0.05
done
mosquitto_sub -h 127.0.0.1 -v -F 'power message %t %x' -t 'vemra/lpc/request' &
"$GATEWAY_BUILD/power-forwarder/vmg" /etc/vemra/vmg-modbus-config.json | sed -u 's/^/vmg: /' &
(
  while sleep 5; do
    # One write, so that no other output lands inside the line.
    printf 'run-gateway: Modbus input registers 0-9: %s\n' \
      "$(/usr/bin/python3 -c "from pymodbus.client import ModbusTcpClient as C; print(C('127.0.0.1').read_input_registers(0, 10, slave=1).registers)" 2>&1 | tail -n 1)"
  done
) &
reader=$!

finish() {
  show_bacnet
  kill -INT "$bacnet" 2>/dev/null || true
  kill "$probe" "$cache" $reader $modbus 2>/dev/null || true
  wait "$probe" "$cache" 2>/dev/null || true
  kill "$backend" 2>/dev/null || true
  wait "$backend" "$bacnet" 2>/dev/null || true
  show_recordings "after the backend ended"
  show_leds "the backend's pattern"
  show_lan_leds "set by the task runner's LED job"
  echo "run-gateway: task-runner jobs started by the backend (command lines, counted)"
  sort /tmp/worker.log 2>/dev/null | uniq -c | sed 's/^/  /' || true
  echo "run-gateway: host commands the task runner asked for (stand-ins)"
  sort /tmp/host-commands.log 2>/dev/null | uniq -c | sed 's/^/  /' || true
  echo "run-gateway: upload service rows and FTP uploads"
  ls -l /usr/share/vemra/quenta-data /tmp/quenta-ftp/upload 2>/dev/null | sed 's/^/  /'
  echo "run-gateway: SMS left on the router (senders not in smsAllowedSenders)"
  sed 's/^/  /' /tmp/sms-router/messages.json 2>/dev/null
  echo
}
trap 'echo; echo "run-gateway: stopped"; finish; exit 0' INT TERM
sleep 1.5
show_recordings "1.5 s after start"
show_bacnet
echo "run-gateway: captive portal (curl -si http://127.0.0.1:${PORTAL_PORT:-8081}/):"
show_portal
if [ "$GATEWAY_SECONDS" -gt 0 ]; then
  echo "run-gateway: showing the bus for $GATEWAY_SECONDS s"
  sleep "$GATEWAY_SECONDS" &
  wait $! || true
else
  echo "run-gateway: showing the bus until Ctrl-C"
  wait "$backend" || true
fi
finish
