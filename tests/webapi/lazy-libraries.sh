#!/usr/bin/env bash
# The web API loads libsodium only for a request that uses it, and a library
# that cannot be loaded makes that request fail with a clean error (the
# failure output), never a crash; a request that does not use it goes on.
# Inside tools/nsrun: the secret store runs, then libsodium is made
# unloadable by mounting an empty file over it.
#
#   lazy-libraries.sh WEBAPI VAULT
set -euo pipefail
webapi=$1 vault=$2
work=/tmp/lazy-libraries
mkdir -p $work/bin /mnt/mtdblock7/vemra /etc/config
printf '#!/bin/sh\nexit 0\n' > $work/bin/umount
chmod 755 $work/bin/umount
echo '{"prngSeed":"5eed1234","pwdStrategy":"1"}' > /mnt/mtdblock7/vemra/device-info.json
PATH=$work/bin:$PATH "$vault" > $work/vault.out 2>&1 &
for _ in $(seq 1200); do [ -S /tmp/vemra-vault.sock ] && break; sleep 0.05; done
[ -S /tmp/vemra-vault.sock ] || { echo "the secret store did not start:"; cat $work/vault.out; exit 1; }
# The remote API token, encrypted by the secret store as the setting holds it.
encrypted=$(PYTHONPATH="$(dirname "$0")/../support" /usr/bin/python3 -c \
  "from vault_options import encrypted_option; print(encrypted_option('token-0123456789'))")
printf "config vpn 'vpn'\n\toption encApiToken '%s'\n" "$encrypted" > /etc/config/vemra
mkdir -p /mnt/mmcblk0p1/recorded-data

body='{"jsonrpc": "2.0", "id": 1, "method": "deviceGetInfo", "params": {}}'
printf '%s' "$body" > $work/body.json
printf '{"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json", "SCRIPT_NAME": "/api", "REMOTE_ADDR": "127.0.0.1"}\n' \
  > $work/public.json
printf '{"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/log", "PATH_INFO": "/", "REMOTE_ADDR": "127.0.0.1", "HTTP_AUTHORIZATION": "Bearer token-0123456789"}\n' \
  > $work/auth.json
: > $work/empty

failures=0
# run NAME EXPECTED_STATUS TEXT ARGS...: the web API's exit status and a text of its answer.
run() {
  local name=$1 want=$2 text=$3 status=0
  shift 3
  "$webapi" "$@" > $work/answer 2>&1 || status=$?
  if [ "$status" != "$want" ] || ! grep -q "$text" $work/answer; then
    echo "FAIL $name: status $status (want $want), answer:"
    head -c 800 $work/answer
    echo
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

# awk reads the whole list: leaving early would stop ldconfig with SIGPIPE
# once its list outgrows a pipe, and pipefail would end the script unseen.
sodium=$(ldconfig -p | awk '/libsodium\.so\.23 / && !found++ { print $NF }')
[ -n "$sodium" ] || { echo "libsodium.so.23 not found"; exit 1; }
# A public method uses no libsodium: it does not load it.
LD_DEBUG=files "$webapi" -e $work/public.json -b $work/body.json > /dev/null 2> $work/files || true
if grep -q 'file=libsodium' $work/files; then
  echo "FAIL public method: libsodium loaded"
  failures=$((failures + 1))
else
  echo "ok public method loads no libsodium"
fi

mount --bind /dev/null "$sodium"
run "public method without libsodium" 0 '"result"' -e $work/public.json -b $work/body.json
run "token check without libsodium" 1 'Unable to initialize libsodium' -e $work/auth.json -b $work/empty
umount "$sodium"
run "token check with libsodium" 0 'Status: 200' -e $work/auth.json -b $work/empty

kill %1 2>/dev/null || true
echo "$((4 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
