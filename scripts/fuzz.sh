#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each of them. Needs clang and Debian's libclang-rt-14-dev. Crashing inputs are kept in
# build-fuzz/findings/.
#
#   scripts/fuzz.sh [SECONDS]   fuzz each target for SECONDS (default 60)
#   scripts/fuzz.sh --ci        a short, repeatable run (fixed seed and run counts) for the suite
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A limit
if [ "${1:-}" = "--ci" ]; then
  for t in decode_fuzzer encode_fuzzer resource_files_fuzzer stream_reader_fuzzer audio_input_fuzzer; do
    limit[$t]="-seed=1"
  done
  limit[decode_fuzzer]+=" -runs=6000"
  limit[encode_fuzzer]+=" -runs=1500"
  limit[resource_files_fuzzer]+=" -runs=200000"
  limit[stream_reader_fuzzer]+=" -runs=20000"
  limit[audio_input_fuzzer]+=" -runs=20000"
else
  seconds=${1:-60}
  for t in decode_fuzzer encode_fuzzer resource_files_fuzzer stream_reader_fuzzer audio_input_fuzzer; do
    limit[$t]="-max_total_time=$seconds"
  done
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DLOWVOX_FUZZ=ON \
  -DLOWVOX_BUILD_TESTS=OFF -DLOWVOX_BUILD_TOOLS=OFF -DLOWVOX_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target lowvox_fuzzers >/dev/null
mkdir -p build-fuzz/findings
status=0
for target in decode_fuzzer encode_fuzzer resource_files_fuzzer stream_reader_fuzzer audio_input_fuzzer; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  # A committed seed corpus (tests/fuzz/corpus/NAME, NAME without "_fuzzer") is read as well.
  seeds=tests/fuzz/corpus/${target%_fuzzer}
  [ -d "$seeds" ] || seeds=
  # shellcheck disable=SC2086
  if "build-fuzz/tests/fuzz/$target" ${limit[$target]} -artifact_prefix=build-fuzz/findings/ \
      "$corpus" $seeds >"build-fuzz/$target.log" 2>&1; then
    echo "fuzz $target: $(grep -o 'Done [0-9]* runs[^#]*' "build-fuzz/$target.log" | tail -1)"
  else
    echo "fuzz $target: FAILED"
    grep -E "ERROR|runtime error|SUMMARY" "build-fuzz/$target.log" | head -5
    status=1
  fi
done
exit $status
