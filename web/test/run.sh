#!/usr/bin/env bash
# Runs one of the web tests on a fresh WebAssembly build in OUT_DIR.
#   web/test/run.sh node|browser|types|kernels OUT_DIR
# Exits 77 (skipped) when Node.js or emscripten is missing; the browser test also skips itself
# without Chromium or puppeteer-core, the types test (lowvox.d.ts, no build) without TypeScript,
# the kernels test (the kernel exactness test compiled to WebAssembly) without GoogleTest's
# sources.
set -euo pipefail
mode="$1"
out="$2"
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
rc=0
build=("$out/site")
[ "$mode" = kernels ] && build+=(--kernel-test)
bash "$root/scripts/web-build.sh" "${build[@]}" || rc=$?
if [ "$rc" -ne 0 ]; then
  [ "$rc" -eq 77 ] && echo "web $mode test: SKIPPED (emscripten is not installed)"
  exit "$rc"
fi
# The kernel tables of the WebAssembly build (the reference and the SIMD tier) against the plain
# sums, by the native build's exactness test.
[ "$mode" = kernels ] && exec node "$out/kernel-exactness.js"
exec node "$root/web/test/${mode}_test.mjs" "$out/site" "$out"
