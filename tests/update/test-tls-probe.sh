#!/bin/sh
# vm-tls-probe from outside: run under tools/nsrun (it reads /etc/config).
#   test-tls-probe.sh PROBE
set -eu
probe=$1
dir=$(mktemp -d)
mkdir -p /etc/config
identity() {
  printf "config device 'device'\n"
  for kv in "serial 00A1B2" "build 1" "version 2" "vendorId 7E21" "productId 0042" \
            "vendorName Example" "productName Gateway" "x509Country DE" "x509State Hesse" "$1"; do
    printf "\toption %s '%s'\n" "${kv%% *}" "${kv#* }"
  done
}
identity "x509City Kassel" > /etc/config/vemra
"$probe" "$dir/key.pem" "$dir/csr.pem" "$dir/crt.pem"
openssl x509 -in "$dir/crt.pem" -noout -subject | grep -qx 'subject=C = DE, ST = Hesse, L = Kassel, O = Example, CN = 7E21 0042-00A1B2'
openssl req -in "$dir/csr.pem" -noout -verify 2>&1 | grep -q 'verify OK'
[ "$(stat -c %a "$dir/key.pem")" = 600 ]
# A missing option: exit status 1 and the message on standard error.
identity "x509Other x" > /etc/config/vemra
if "$probe" "$dir/key.pem" "$dir/csr.pem" "$dir/crt.pem" 2> "$dir/err" >/dev/null; then
  echo "probe succeeded without x509City" >&2; exit 1
fi
head -1 "$dir/err" | grep -qx 'Unable to lookup x509City'
# A key that cannot be written.
identity "x509City Kassel" > /etc/config/vemra
if "$probe" "$dir/none/key.pem" "$dir/csr.pem" "$dir/crt.pem" 2> "$dir/err" >/dev/null; then
  echo "probe succeeded without a key file" >&2; exit 1
fi
rm -rf "$dir"
echo ok
