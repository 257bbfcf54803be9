#!/usr/bin/env bash
# Builds the WebAssembly module of the codec and lays out the listening page beside it.
#   scripts/web-build.sh [OUT_DIR] [--kernel-test]     (default build-web/site)
# OUT_DIR receives web/'s page, API and worker files and lowvox-core.js, the compiled codec with
# its WebAssembly inlined (one file, so it loads from file:// in Node.js as well as over HTTP).
# With --kernel-test, OUT_DIR/../kernel-exactness.js as well: the native build's kernel
# exactness test (tests/kernel_exactness_test.cpp) compiled the same way, for Node.js, with
# GoogleTest from Debian's sources (/usr/src/googletest). Exits 77 when emscripten is not
# installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-web/site}"
kernelTest="${2:-}"
if ! command -v emcc >/dev/null; then
  echo "web-build: SKIPPED (emscripten is not installed)" >&2
  exit 77
fi
# Debian's emscripten runs its JavaScript optimizer on Debian's node-acorn.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"
mkdir -p "$out"
# Headers that CMake configures from cmake/*.h.in, made here the same way (the project version).
generated="$out/../generated-include"
version=$(sed -n 's/^project(lowvox VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
IFS=. read -r major minor patch <<<"$version"
for template in "$root"/cmake/*.h.in; do
  [ -e "$template" ] || continue
  mkdir -p "$generated/lowvox"
  sed -e "s/@PROJECT_VERSION@/$version/g" -e "s/@PROJECT_VERSION_MAJOR@/$major/g" \
    -e "s/@PROJECT_VERSION_MINOR@/$minor/g" -e "s/@PROJECT_VERSION_PATCH@/$patch/g" \
    "$template" >"$generated/lowvox/$(basename "$template" .in)"
done
# The codec, its reentrant API and the loss model; not the process-wide host entry points, the
# platform layer, the stream files (libogg is not built for WebAssembly: the page has its own
# Ogg code) or the RTP payload format.
mapfile -t sources < <(cd "$root" && find src -name '*.cpp' -not -path 'src/platform/*' \
  -not -path 'src/stream/*' -not -path 'src/host/*' -not -path 'src/rtp/*' | sort)
exports=(lowvox_encoder_create_with_options lowvox_encoder_destroy lowvox_encoder_reset
  lowvox_encode lowvox_decoder_create_with_options lowvox_decoder_destroy lowvox_decoder_reset
  lowvox_decode lowvox_decoder_drain lowvox_decoder_pending_lost_frames lowvox_encoder_options_init_size
  lowvox_decoder_options_init_size lowvox_block_samples lowvox_block_bytes lowvox_frame_bits
  lowvox_strerror lowvox_version_string lowvox_loss_init lowvox_loss_next lowvox_loss_fill
  malloc free)
exported=$(printf '"_%s",' "${exports[@]}")
# Only the browser environments: their loader also runs in Node.js (the module is inlined), where
# emscripten's own Node.js loader would need CommonJS globals that an ES module lacks.
# The numerics and assertions of the native optimized build: -O2, NDEBUG, no contraction of
# multiply-adds, no fast-math. No -msse2 and no LOWVOX_X86_KERNELS: src/kernel/x86/ compiles to
# nothing. -msimd128 builds the kernels' WebAssembly tier (src/kernel/wasm/). LLVM's SLP
# vectorizer stays off (-mllvm -vectorize-slp=false; emcc 3.1.6 ignores -fno-slp-vectorize): with
# it, emscripten 3.1.6's LLVM 14 miscompiles TakeFcbSearchWorkspace (fcb_search_primitives.cpp),
# forming four workspace pointers from the scratch stack's top read again by a v128.load32_splat
# after ScratchAlloc has stored the moved top, so they point below the workspace and flavor 0's
# coded bytes change. std_bit_cast.h fills a gap of emscripten 3.1.6's C++ library.
cxxflags=(-std=c++20 -O2 -DNDEBUG -ffp-contract=off -fno-fast-math -fno-exceptions -Wall -Wextra
  -msimd128 -mllvm -vectorize-slp=false
  -Iinclude -I"$generated" -Isrc -include web/compat/std_bit_cast.h -DLOWVOX_BUILDING_LIBRARY)
(cd "$root" && emcc "${cxxflags[@]}" "${sources[@]}" \
  -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createLowvoxCore -sSINGLE_FILE=1 \
  -sENVIRONMENT=web,worker -sALLOW_MEMORY_GROWTH=1 -sFILESYSTEM=0 \
  -sEXPORTED_FUNCTIONS="[${exported%,}]" -sEXPORTED_RUNTIME_METHODS='["UTF8ToString"]' \
  -o "$out/lowvox-core.js")
cp "$root"/web/*.html "$root"/web/*.js "$root"/web/*.css "$root"/web/*.d.ts "$root"/web/*.svg "$out"/
# The page's "Try a sample": the bundled speech sample of the tests and the demo.
cp "$root"/tests/data/speech_en_us.wav "$out"/sample.wav
if [ "$kernelTest" = --kernel-test ]; then
  gtest=/usr/src/googletest/googletest
  (cd "$root" && emcc "${cxxflags[@]}" -Itests -I"$gtest/include" -I"$gtest" \
    -DLOWVOX_TEST_DATA_DIR="\"$root/tests/data\"" "${sources[@]}" tests/kernel_exactness_test.cpp \
    "$gtest/src/gtest-all.cc" "$gtest/src/gtest_main.cc" \
    -sENVIRONMENT=node -sSINGLE_FILE=1 -sALLOW_MEMORY_GROWTH=1 -o "$out/../kernel-exactness.js")
fi
echo "web-build: $out"
