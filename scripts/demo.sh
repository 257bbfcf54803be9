#!/usr/bin/env bash
# Builds lowvox and runs the command-line tool on the bundled sample: codes it at both bit rates
# and writes what a listener would hear to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target lowvox_cli
mkdir -p out
tool=./build/tools/lowvox
"$tool" info
for flavor in 0 1; do
  "$tool" encode -f "$flavor" tests/data/speech_en_us.wav "out/speech_en_us.f$flavor.lvx"
  "$tool" decode "out/speech_en_us.f$flavor.lvx" "out/speech_en_us.f$flavor.wav"
done
ls -l out/
