#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for FUZZ_SECONDS
# (default 20) from its seed folder, if it has one. Exits non-zero on a finding.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_BUILD_FUZZ=ON -DAGENT_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzzers
seconds=${FUZZ_SECONDS:-20}
mapfile -t fuzzers < <(find build-fuzz/fuzz -type f -name '*_fuzzer' -perm -u+x | sort)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  corpus=$(mktemp -d)
  seeds=$(find fuzz -type d -name "${name}_seeds" | head -n 1)
  echo "fuzzing $name for ${seconds}s"
  status=0
  "$f" -max_total_time="$seconds" -print_final_stats=1 "$corpus" ${seeds:+"$seeds"} >"$corpus.log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|==[0-9]+==|SUMMARY)' "$corpus.log" || true
  [ "$status" -eq 0 ] || tail -n 40 "$corpus.log"
  rm -f "$corpus.log"
  rm -rf "$corpus"
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $name failed (status $status)"
    exit 1
  fi
done
