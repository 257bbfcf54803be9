#!/usr/bin/env bash
# Builds lowvox and runs the command-line tool on the bundled sample: codes it at both bit rates
# into Ogg streams and writes what a listener would hear to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target lowvox_cli
mkdir -p out
tool=./build/tools/lowvox
"$tool" --version
for rate in 6.5 8.5; do
  "$tool" encode --bitrate "$rate" --comment TITLE=speech_en_us tests/data/speech_en_us.wav \
    "out/speech_en_us.$rate.ogg"
  "$tool" decode "out/speech_en_us.$rate.ogg" "out/speech_en_us.$rate.wav"
done
"$tool" info out/speech_en_us.6.5.ogg
# The same through pipes, with a tenth of the blocks lost on the way.
"$tool" encode -q - - <tests/data/speech_en_us.wav |
  "$tool" decode -q --packet-loss 10 --seed 1 - out/speech_en_us.lossy.wav
ls -l out/
