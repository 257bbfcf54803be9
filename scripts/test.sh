#!/usr/bin/env bash
# Builds lowvox twice and runs the whole test suite on both, with a short fuzzing run in between:
# optimized (RelWithDebInfo: -O2 -g), and the sanitizer build (Debug: no optimisation, -g, debug
# assertions, -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer),
# both with the bit-exactness flags of CMakeLists.txt (-ffp-contract=off -fno-fast-math).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOWVOX_WERROR=ON >/dev/null
# The flags each build compiles the library with, from its build files.
library_flags() { sed -n 's/^CXX_FLAGS = //p' "$1/src/CMakeFiles/lowvox_codec_objects.dir/flags.make"; }
echo "optimized build flags: $(library_flags build)"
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
echo "sanitizer build flags: $(library_flags build-sanitize)"
cmake --build build-sanitize -j"$jobs"
(cd build-sanitize && ctest --output-on-failure -j"$jobs")
