#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each of them.
#
# By default (CI) every target runs a fixed number of inputs from a fixed
# seed, so the same commit always gives the same answer: what such a run
# finds is a real regression of that commit. FUZZ_SEED picks another seed.
# FUZZ_SECONDS=N instead runs each target for N seconds from a random seed,
# the longer search a developer runs now and then.
# Seeds: the kept inputs in fuzz/regressions/<target> and, for the
# bus description reader, files built from the test and simulator descriptions.
# A crash input is copied into fuzz/regressions/<target>/ (commit it: the
# regression tests run every file there) and the script fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${FUZZ_SECONDS:-}
seed=${FUZZ_SEED:-1}
cd "$top"
out=build-fuzz  # every path of the script is relative to the top of the tree
mkdir -p "$out"

common=(common/vm-kelo-spec.cpp common/vm-crc16.cpp common/vm-cobs-stream.cpp common/vm-cbor-buffer.cpp common/vm-sds-utils.cpp common/vm-sds-utils-sha256.cpp
        common/vm-kelo-file.cpp common/vm-file-utils.cpp
        common/vm-error.cpp common/vm-error-ext.cpp common/sds.cpp)
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Icommon
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

targets=(kelo-spec cobs-decode cbor-buffer uci kelo-record modbus-map bacnet bacnet-config vault-batch kcd-job
         quenta-sms quenta-command-file worker-inputs kcd-request kcd-notification uart-rpc kelotcp-command
         worker-transfer-request portal-request update-info webapi-upload vpn-answer update-stream)
# The inputs each target runs in CI: a few seconds of one idle core each
# (some 90 s of CPU for all of them; the targets differ a hundredfold in
# speed). A busy machine takes longer but never fails for it.
runs_of() {
  case "$1" in
    update-stream) echo 1500 ;;
    kelo-record | update-info) echo 5000 ;;
    cbor-buffer) echo 10000 ;;
    kelo-spec | kelotcp-command) echo 20000 ;;
    kcd-notification | kcd-request | vault-batch | vpn-answer) echo 25000 ;;
    uci) echo 35000 ;;
    portal-request) echo 40000 ;;
    worker-transfer-request) echo 50000 ;;
    bacnet-config | modbus-map | quenta-command-file) echo 60000 ;;
    cobs-decode) echo 70000 ;;
    quenta-sms | uart-rpc) echo 80000 ;;
    webapi-upload) echo 100000 ;;
    kcd-job) echo 120000 ;;
    worker-inputs) echo 140000 ;;
    bacnet) echo 200000 ;;
    *) echo "fuzz.sh: no number of runs for $1" >&2; return 1 ;;
  esac
}

if [ -z "$seconds" ]; then
  for target in "${targets[@]}"; do runs_of "$target" >/dev/null || exit 1; done
fi

gateway=(vemra-bacnet-gateway/kcd_comm.cpp vemra-bacnet-gateway/vbg-analog.cpp vemra-bacnet-gateway/vbg-binary.cpp
         vemra-bacnet-gateway/vbg-cbor.cpp vemra-bacnet-gateway/vbg-common.cpp vemra-bacnet-gateway/vbg-cov.cpp
         vemra-bacnet-gateway/vbg-datetime.cpp vemra-bacnet-gateway/vbg-device.cpp
         vemra-bacnet-gateway/vbg-objects.cpp)
bacnet=(platform/bacnet/*.cpp)
# The upload service with what it calls: settings and the secret store's client
# (the file helpers come with the common sources).
quenta=(common/vm-quenta.cpp common/vm-quenta-transfer.cpp common/vm-uci.cpp common/vm-uci-vault.cpp common/vm-vault.cpp
        common/vm-crypto.cpp platform/uci/uci.cpp)
# The cache protocol's two sides, with the engine, the cache and the broker
# connection they are built on.
cache=(common/vm-kelo-cache-client.cpp common/vm-kelo-cache-entries.cpp common/vm-kelo-cache.cpp common/vm-kelo.cpp
       common/vm-mqtt.cpp platform/ubox/uloop.cpp)
# The task runner's actions with all they call.
worker=($(ls worker/*.cpp | grep -v worker-main.cpp) $(ls common/*.cpp) platform/uci/uci.cpp
        platform/ubus/libubus.cpp platform/ubus/ubus-objects.cpp platform/ubus/blob.cpp
        platform/ubox/*.cpp)
# The backend's modules with all they call.
backend=($(ls backend/*.cpp | grep -v 'backend/backend.cpp') $(ls common/*.cpp) platform/uci/uci.cpp
         platform/ubus/libubus.cpp platform/ubus/ubus-objects.cpp platform/ubus/blob.cpp platform/ubox/*.cpp)
# The whole common library with the platform layers it is built on.
library=($(ls common/*.cpp) platform/uci/uci.cpp platform/ubus/libubus.cpp platform/ubus/ubus-objects.cpp
         platform/ubus/blob.cpp platform/ubox/*.cpp)
# The sources each target links besides its own fuzz/fuzz-<target>.cpp, and
# the libraries. Every target but the BACnet stack's links json-c, and with
# it fuzz/fuzz-deterministic.cpp, which takes the random seed out of json-c's
# hash tables.
sources_of() {
  case "$1" in
    bacnet) echo "${bacnet[@]} platform/bacnet/demo/demo-objects.cpp" ;;
    *) echo "fuzz/fuzz-deterministic.cpp $(own_sources_of "$1")" ;;
  esac
}
own_sources_of() {
  case "$1" in
    bacnet-config) echo "${gateway[@]} ${bacnet[@]} ${cache[@]} ${common[@]}" ;;
    kcd-request) echo "kelo-cache-daemon/vm-kelo-cache-daemon.cpp ${cache[@]} ${common[@]}" ;;
    kcd-notification) echo "${cache[@]} ${common[@]}" ;;
    uci) echo "${common[@]} platform/uci/uci.cpp" ;;
    modbus-map) echo "common/vm-modbus.cpp ${common[@]}" ;;
    vault-batch) echo "vault/vault-batch.cpp common/vm-crypto.cpp ${common[@]}" ;;
    portal-request) echo "portal-httpd/portal-request.cpp ${common[@]}" ;;
    webapi-upload) echo "webapi/webapi-config-check.cpp common/vm-modbus.cpp common/vm-json.cpp ${common[@]}" ;;
    kcd-job) echo "webapi/webapi-kcd-data.cpp common/vm-kelo-cache-entries.cpp ${common[@]}" ;;
    quenta-sms | quenta-command-file) echo "${quenta[@]} ${common[@]}" ;;
    worker-inputs | worker-transfer-request | vpn-answer) echo "${worker[@]}" ;;
    uart-rpc | kelotcp-command) echo "${backend[@]}" ;;
    update-info | update-stream) echo "${library[@]}" ;;
    *) echo "${common[@]}" ;;
  esac
}
libs_of() {
  case "$1" in
    bacnet) echo "" ;;
    bacnet-config | kcd-request | kcd-notification) echo "-ljson-c -lcrypto -lmosquitto" ;;
    modbus-map | webapi-upload) echo "-ljson-c -lcrypto -lmodbus" ;;
    vault-batch) echo "-ljson-c -lcrypto -lsodium" ;;
    quenta-sms | quenta-command-file) echo "-ljson-c -lcrypto -lsodium -lcurl" ;;
    worker-inputs | worker-transfer-request | vpn-answer | uart-rpc | kelotcp-command | update-info | update-stream) echo "-ljson-c -lcrypto -lssl -lsodium -lcurl -lmosquitto -lcares -lmodbus" ;;
    *) echo "-ljson-c -lcrypto" ;;
  esac
}
# Every source is compiled once, all of them in parallel, then each target
# is linked from the objects it needs.
includes=(-Iplatform/bacnet -Iplatform/bacnet/demo -Iplatform/ubox/include -Ivemra-bacnet-gateway
          -Iplatform/uci/include -Iplatform/ubus/include -Ivault -Iwebapi -Iworker -Ibackend -I/usr/include/json-c
          -I/usr/include/modbus -Ikelo-cache-daemon -Iportal-httpd)
objects="$out/objects"
mkdir -p "$objects"
object_of() { echo "$objects/$(echo "$1" | tr '/' '_').o"; }
all=()
for target in "${targets[@]}"; do
  all+=("fuzz/fuzz-$target.cpp")
  read -r -a srcs <<<"$(sources_of "$target")"
  all+=("${srcs[@]}")
done
echo "-- fuzz: compiling"
export FUZZ_CXXFLAGS="${flags[*]} ${includes[*]}"
if ! printf '%s\n' "${all[@]}" | sort -u | while read -r src; do echo "$src $(object_of "$src")"; done |
     xargs -P "$(nproc)" -n 2 bash -c 'clang++ $FUZZ_CXXFLAGS -c "$1" -o "$2"' _; then
  echo "-- fuzz: compiling failed"
  exit 1
fi

# A run from one seed is the same run every time only when nothing else
# differs: pointers that the comparison traces pick up (no address
# randomisation where the machine allows turning it off; the same
# environment, arguments and paths whatever the clone's directory: each
# fuzzer runs as a copy in a directory of a fixed length in /tmp, where its
# corpus, regressions and crash directories are links, since the length of
# the program's own path moves where its allocations land), the corpus read
# back while it runs (-reload=0), and the names of newly covered functions
# (-print_funcs=0): looking them up reads the debugging information, whose
# paths name the clone's directory as well.
fixed=(env -i PATH=/usr/bin:/bin ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}")
if setarch -R true 2>/dev/null; then
  fixed+=(setarch -R)
fi
scratch=$(mktemp -d /tmp/vemra-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 1' INT TERM

# Runs one linked fuzzer; its report is printed whole when it ends, so the
# reports of fuzzers running side by side do not mix. The time-out for one
# input is generous: a slow input on a busy machine is no find.
run_target() {
  local target=$1 budget started=$SECONDS
  if [ -n "$seconds" ]; then
    budget=(-max_total_time="$seconds")
  else
    budget=(-seed="$seed" -runs="$(runs_of "$target")" -reload=0 -print_funcs=0)
  fi
  local place="$scratch/$target" ok=1
  mkdir "$place"
  cp "$out/fuzz-$target" "$place/fuzzer"
  ln -s "$top/$out/corpus-$target" "$place/corpus"
  ln -s "$top/fuzz/regressions/$target" "$place/regressions"
  ln -s "$top/$out/crash-$target" "$place/crash"
  (cd "$place" && "${fixed[@]}" ./fuzzer "${budget[@]}" -timeout=60 -rss_limit_mb=1024 -print_final_stats=1 \
     -artifact_prefix=crash/ corpus regressions) > "$out/fuzz-$target.log" 2>&1 || ok=0
  rm -rf "$place"
  if [ $ok = 0 ]; then
    echo "-- fuzz-$target: failed after $((SECONDS - started))s (${budget[*]})"
    tail -n 60 "$out/fuzz-$target.log"
    for crash in "$out/crash-$target"/*; do
      [ -e "$crash" ] || continue
      cp "$crash" "fuzz/regressions/$target/"
      echo "-- fuzz-$target: kept fuzz/regressions/$target/$(basename "$crash")"
    done
    return 1
  fi
  echo "-- fuzz-$target: ran $((SECONDS - started))s (${budget[*]})"
  grep -E "stat::number_of_executed_runs|cov:" "$out/fuzz-$target.log" | tail -n 2
}

# As many fuzzers at once as there are cores.
parallel=$(nproc)
running=0
status=0
for target in "${targets[@]}"; do
  echo "-- fuzz-$target: linking"
  read -r -a srcs <<<"$(sources_of "$target")"
  objs=("$(object_of "fuzz/fuzz-$target.cpp")")
  for src in "${srcs[@]}"; do objs+=("$(object_of "$src")"); done
  read -r -a libs <<<"$(libs_of "$target")"
  clang++ "${flags[@]}" "${objs[@]}" "${libs[@]}" -o "$out/fuzz-$target"
  corpus="$out/corpus-$target"
  rm -rf "$corpus" "$out/crash-$target"
  mkdir -p "$corpus" "$out/crash-$target"
  if [ "$target" = bacnet ]; then
    # Seeds: the datagrams of the captured demo traffic, whole and as NPDUs.
    n=0
    grep -v '^#' tests/bacnet/vectors/demo-traffic.tsv | cut -f1 | while read -r hex; do
      n=$((n + 1))
      printf '%s' "$hex" | xxd -r -p > "$corpus/d$n"
      printf '%s' "${hex:8}" | xxd -r -p > "$corpus/n$n"
    done
  fi
  if [ "$target" = kelo-spec ]; then
    for desc in tests/common/fixtures/kelo-spec.json tools/sim/spec.json; do
      [ -e "$desc" ] && /usr/bin/python3 tools/ksf-build "$desc" -o "$corpus/$(basename "$desc" .json).ksf"
    done
  fi
  if [ "$target" = modbus-map ]; then
    # Seed: the demo map with the simulator's bus description inside.
    /usr/bin/python3 tools/ksf-build tools/sim/spec.json -o "$out/modbus-seed.ksf"
    /usr/bin/python3 tools/modbus-map-build tools/sim/modbus-map.json --spec "$out/modbus-seed.ksf" -o "$corpus/demo.cbor"
  fi
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
