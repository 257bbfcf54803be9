#!/usr/bin/env bash
# Runs one of the web tests on the WebAssembly build that CMake makes in WASM_BUILD_DIR
# (scripts/web-build.sh: emscripten's toolchain, the site in WASM_BUILD_DIR/site), leaving what
# the test writes in OUT_DIR.
#   web/test/run.sh node|browser|types|kernels WASM_BUILD_DIR OUT_DIR
# Exits 77 (skipped) when Node.js or emscripten is missing; the browser test also skips itself
# without Chromium or puppeteer-core, the types test (lowvox.d.ts, no build) without TypeScript,
# the kernels test (the kernel exactness test compiled to WebAssembly) without GoogleTest's
# sources.
set -euo pipefail
mode="$1"
wasm="$2"
out="$3"
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "$mode" = types ]; then
  # The type declarations, compiled against a usage file with TypeScript (Debian's node-typescript).
  if ! command -v tsc >/dev/null; then
    echo "web types test: SKIPPED (TypeScript is not installed)"
    exit 77
  fi
  exec tsc -p "$root/web/test/tsconfig.json"
fi
if ! command -v node >/dev/null; then
  echo "web $mode test: SKIPPED (Node.js is not installed)"
  exit 77
fi
if [ "$mode" = kernels ] && [ ! -e /usr/src/googletest/googletest/src/gtest-all.cc ]; then
  echo "web kernels test: SKIPPED (GoogleTest's sources, Debian's googletest, are not installed)"
  exit 77
fi
mkdir -p "$wasm" "$out"
# The web tests share the build and may start together: one builds at a time, the others then
# find it up to date.
rc=0
(flock 9 && bash "$root/scripts/web-build.sh" "$wasm" &&
  if [ "$mode" = kernels ]; then
    NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}" \
      cmake --build "$wasm" --target lowvox_web_kernel_exactness -j"$(nproc)"
  fi) 9>"$wasm.lock" || rc=$?
if [ "$rc" -ne 0 ]; then
  [ "$rc" -eq 77 ] && echo "web $mode test: SKIPPED (emscripten is not installed)"
  exit "$rc"
fi
# The kernel tables of the WebAssembly build (the reference and the SIMD tier) against the plain
# sums, by the native build's exactness test.
[ "$mode" = kernels ] && exec node "$wasm/kernel-exactness.js"
exec node "$root/web/test/${mode}_test.mjs" "$wasm/site" "$out"
