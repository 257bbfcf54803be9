#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each for a while: scripts/fuzz.sh [SECONDS_PER_TARGET] (default 60). Needs clang and Debian's
# libclang-rt-14-dev. Crashing inputs are kept in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DLOWVOX_FUZZ=ON \
  -DLOWVOX_BUILD_TESTS=OFF -DLOWVOX_BUILD_TOOLS=OFF -DLOWVOX_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target lowvox_fuzzers
mkdir -p build-fuzz/findings
for target in decode_fuzzer encode_fuzzer resource_files_fuzzer; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  echo "== $target ($seconds s)"
  "build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/findings/ "$corpus" 2>&1 | tail -4
done
