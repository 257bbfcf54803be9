#!/usr/bin/env bash
# Builds lowvox twice (optimized, and with AddressSanitizer + UndefinedBehaviorSanitizer and
# debug assertions) and runs the whole test suite on both, with a short fuzzing run in between.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOWVOX_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")
# A short, repeatable libFuzzer run of the decoder, the encoder and the resource-file parsers.
if command -v clang++ >/dev/null; then
  bash scripts/fuzz.sh --ci
else
  echo "fuzz: SKIPPED (clang is not installed)"
fi
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DLOWVOX_SANITIZE=ON -DLOWVOX_WERROR=ON \
  -DLOWVOX_BUILD_BENCH=OFF >/dev/null
cmake --build build-sanitize -j"$jobs"
(cd build-sanitize && ctest --output-on-failure -j"$jobs")
