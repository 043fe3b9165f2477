#!/bin/sh
# make-test-ca.sh DIR [--trust]: a test CA and a server certificate for
# 127.0.0.1 and localhost signed by it (DIR/ca.pem, DIR/server.pem,
# DIR/server-key.pem), and a second CA that nobody trusts with its own
# server certificate (DIR/rogue-server.pem, DIR/rogue-server-key.pem).
# With --trust the test CA joins the system's CA bundle, which only makes
# sense inside a private mount namespace (tools/nsrun).
set -eu
dir=$1
cd "$dir"
make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$1-ca-key.pem" -out "$1-ca.pem" -subj "/CN=$1 update test CA" -days 2 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$2-key.pem" -out "$2.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$2.ext"
  openssl x509 -req -in "$2.csr" -CA "$1-ca.pem" -CAkey "$1-ca-key.pem" -CAcreateserial \
    -out "$2.pem" -days 2 -extfile "$2.ext" 2>/dev/null
}
make_ca test server
make_ca rogue rogue-server
cp test-ca.pem ca.pem
if [ "${2:-}" = "--trust" ]; then
  cat ca.pem >> /etc/ssl/certs/ca-certificates.crt
fi
