#!/usr/bin/env bash
# Builds the WebAssembly module and the listening page, then serves them on http://127.0.0.1:PORT/.
#   scripts/web-serve.sh [PORT]      (default 8000)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/web-build.sh" "$root/build-web"
exec node "$root/web/serve.mjs" "$root/build-web/site" "${1:-8000}"
