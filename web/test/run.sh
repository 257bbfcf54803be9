#!/usr/bin/env bash
# Runs one of the web tests on a fresh WebAssembly build in OUT_DIR.
#   web/test/run.sh node|browser|types OUT_DIR
# Exits 77 (skipped) when Node.js or emscripten is missing; the browser test also skips itself
# without Chromium or puppeteer-core, the types test (lowvox.d.ts, no build) without TypeScript.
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
rc=0
bash "$root/scripts/web-build.sh" "$out/site" || rc=$?
if [ "$rc" -ne 0 ]; then
  [ "$rc" -eq 77 ] && echo "web $mode test: SKIPPED (emscripten is not installed)"
  exit "$rc"
fi
exec node "$root/web/test/${mode}_test.mjs" "$out/site" "$out"
