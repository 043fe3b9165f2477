#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS (default 20).
# Seeds: the kept inputs in fuzz/regressions/<target> and, for the
# specification reader, files built from the test and simulator descriptions.
# A crash input is copied into fuzz/regressions/<target>/ (commit it: the
# regression tests run every file there) and the script fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${FUZZ_SECONDS:-20}
out="$top/build-fuzz"
mkdir -p "$out"
cd "$top"

common=(common/vm-kelo-spec.cpp common/vm-crc16.cpp common/vm-cobs-stream.cpp common/vm-cbor-buffer.cpp common/vm-sds-utils.cpp
        common/vm-kelo-file.cpp
        common/vm-error.cpp common/vm-error-ext.cpp common/sds.cpp)
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Icommon
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

status=0
for target in kelo-spec cobs-decode cbor-buffer uci kelo-record modbus-map bacnet vault-batch; do
  echo "-- fuzz-$target: building"
  case "$target" in
    bacnet)
      clang++ "${flags[@]}" -Iplatform/bacnet -Iplatform/bacnet/demo "fuzz/fuzz-$target.cpp" platform/bacnet/*.cpp \
        platform/bacnet/demo/demo-objects.cpp -o "$out/fuzz-$target" ;;
    uci)
      clang++ "${flags[@]}" "fuzz/fuzz-$target.cpp" "${common[@]}" -Iplatform/uci/include platform/uci/uci.cpp \
        -ljson-c -lcrypto -o "$out/fuzz-$target" ;;
    modbus-map)
      clang++ "${flags[@]}" "fuzz/fuzz-$target.cpp" common/vm-modbus.cpp "${common[@]}" \
        -ljson-c -lcrypto -lmodbus -o "$out/fuzz-$target" ;;
    vault-batch)
      clang++ "${flags[@]}" -Ivault "fuzz/fuzz-$target.cpp" vault/vault-batch.cpp common/vm-crypto.cpp "${common[@]}" \
        -ljson-c -lcrypto -lsodium -o "$out/fuzz-$target" ;;
    *)
      clang++ "${flags[@]}" "fuzz/fuzz-$target.cpp" "${common[@]}" -ljson-c -lcrypto -o "$out/fuzz-$target" ;;
  esac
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
    # Seed: the demo map with the simulator's specification inside.
    /usr/bin/python3 tools/ksf-build tools/sim/spec.json -o "$out/modbus-seed.ksf"
    /usr/bin/python3 tools/modbus-map-build tools/sim/modbus-map.json --spec "$out/modbus-seed.ksf" -o "$corpus/demo.cbor"
  fi
  echo "-- fuzz-$target: running ${seconds}s"
  if ! "$out/fuzz-$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
       -artifact_prefix="$out/crash-$target/" "$corpus" "fuzz/regressions/$target" > "$out/fuzz-$target.log" 2>&1; then
    tail -n 60 "$out/fuzz-$target.log"
    for crash in "$out/crash-$target"/*; do
      [ -e "$crash" ] || continue
      cp "$crash" "fuzz/regressions/$target/"
      echo "-- fuzz-$target: kept fuzz/regressions/$target/$(basename "$crash")"
    done
    status=1
  else
    grep -E "stat::number_of_executed_runs|cov:" "$out/fuzz-$target.log" | tail -n 2
  fi
done
exit $status
