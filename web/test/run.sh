#!/usr/bin/env bash
# Runs one of the web tests on the WebAssembly build that CMake makes in WASM_BUILD_DIR
# (scripts/web-build.sh: emscripten's toolchain, the site in WASM_BUILD_DIR/site), leaving what
# the test writes in OUT_DIR.
#   web/test/run.sh node|browser|types WASM_BUILD_DIR OUT_DIR
# Exits 77 (skipped) when Node.js or emscripten is missing; the browser test also skips itself
# without Chromium or puppeteer-core, the types test (lowvox.d.ts, no build) without TypeScript.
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
mkdir -p "$wasm" "$out"
# The node and browser tests share the build and may start together: one builds at a time, the
# other then finds it up to date.
rc=0
(flock 9 && bash "$root/scripts/web-build.sh" "$wasm") 9>"$wasm.lock" || rc=$?
if [ "$rc" -ne 0 ]; then
  [ "$rc" -eq 77 ] && echo "web $mode test: SKIPPED (emscripten is not installed)"
  exit "$rc"
fi
exec node "$root/web/test/${mode}_test.mjs" "$wasm/site" "$out"
