#!/usr/bin/env bash
# Builds lowvox and runs the command-line tool on the bundled sample.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target lowvox_cli
./build/tools/lowvox
