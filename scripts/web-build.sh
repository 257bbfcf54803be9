#!/usr/bin/env bash
# Builds the WebAssembly module of the codec and lays out the listening page beside it: CMake with
# emscripten's toolchain (web/CMakeLists.txt) in BUILD_DIR, the site in BUILD_DIR/site.
#   scripts/web-build.sh [BUILD_DIR]     (default build-web)
# At -O2, the module as measured and pinned (CMake's Release alone is -O3). Exits 77 when
# emscripten is not installed. Debian's emscripten runs its JavaScript optimizer on node-acorn.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-web}"
command -v emcmake >/dev/null || { echo "web-build: SKIPPED (emscripten is not installed)" >&2; exit 77; }
NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}" emcmake cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null &&
  NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}" cmake --build "$build" -j"$(nproc)" &&
  echo "web-build: $build/site"
