#!/usr/bin/env bash
# Regenerates tests/bacnet/vectors/demo-traffic.tsv: runs the real-client test
# with a capture of the demo server's traffic and writes, for every distinct
# datagram, its bytes and the fields tshark's BACnet dissector decodes from it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
capture=$(mktemp /dev/shm/bacnet-capture.XXXXXX.pcap)
trap 'rm -f "$capture"' EXIT
BACNET_CAPTURE=$capture bash "$top/tools/test.d/bacnet-js-client.sh" >/dev/null
out=$top/tests/bacnet/vectors/demo-traffic.tsv
{
  echo "# payload	bvlc.function	bacnet.control	bacapp.type	bacapp.confirmed_service	bacapp.unconfirmed_service	bacapp.invoke_id	bacapp.objectType	bacapp.instance_number	bacapp.property_identifier	bacapp.error_class	bacapp.error_code	bacapp.reject_reason	bacapp.abort_reason"
  tshark -r "$capture" -Y bacnet -T fields -E separator=/t -E occurrence=f \
    -e udp.payload -e bvlc.function -e bacnet.control -e bacapp.type -e bacapp.confirmed_service \
    -e bacapp.unconfirmed_service -e bacapp.invoke_id -e bacapp.objectType -e bacapp.instance_number \
    -e bacapp.property_identifier -e bacapp.error_class -e bacapp.error_code -e bacapp.reject_reason \
    -e bacapp.abort_reason 2>/dev/null | awk -F'\t' '!seen[$1]++'
} > "$out"
echo "$(($(wc -l < "$out") - 1)) vectors in $out"
