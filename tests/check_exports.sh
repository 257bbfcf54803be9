#!/usr/bin/env bash
# Lists the dynamic symbols the shared library defines and compares them with the public contract:
# the ten host entry points and the lowvox_* functions of the reentrant API, nothing else.
set -euo pipefail
lib=$1
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
entry="Decode Encode FreeDecoder FreeEncoder GetFlavorProperty GetNumberOfFlavors GetNumberOfKTFlavors InitDecoder InitEncoder SetFlavor"
bad=0
for name in $entry; do
  if ! grep -qx "$name" <<<"$actual"; then echo "missing export: $name"; bad=1; fi
done
while read -r name; do
  [ -z "$name" ] && continue
  case " $entry " in *" $name "*) continue ;; esac
  case "$name" in lowvox_*) continue ;; esac
  echo "unexpected export: $name"; bad=1
done <<<"$actual"
[ $bad -eq 0 ] && echo "exports ok: $(wc -l <<<"$actual") symbols"
exit $bad
