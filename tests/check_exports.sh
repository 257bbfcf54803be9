#!/usr/bin/env bash
# Compares the dynamic symbol tables of the two shared objects with their contracts:
#   check_exports.sh LIBLOWVOX HOST_MODULE
# liblowvox defines lowvox_* C functions and C++ names in namespace lowvox, nothing else, and at
# least the core of the reentrant API; the host module defines exactly the ten entry points.
set -euo pipefail
lib=$1
host=$2
bad=0

names() { nm -D --defined-only "$1" | awk '{print $3}' | sort; }

actual=$(names "$lib")
for name in lowvox_encoder_create lowvox_encode lowvox_decoder_create lowvox_decode \
  lowvox_strerror lowvox_version_string; do
  grep -qx "$name" <<<"$actual" || { echo "liblowvox: missing export: $name"; bad=1; }
done
while read -r name; do
  [ -z "$name" ] && continue
  case "$name" in lowvox_*) continue ;; esac
  # A C++ name: accepted when it names something in namespace lowvox.
  demangled=$(c++filt -- "$name")
  case "$demangled" in
    lowvox::* | "vtable for lowvox::"* | "typeinfo for lowvox::"* | "typeinfo name for lowvox::"*)
      continue ;;
  esac
  echo "liblowvox: unexpected export: $name ($demangled)"
  bad=1
done <<<"$actual"
echo "liblowvox: $(grep -c . <<<"$actual") symbols"

expected="Decode Encode FreeDecoder FreeEncoder GetFlavorProperty GetNumberOfFlavors GetNumberOfKTFlavors InitDecoder InitEncoder SetFlavor"
host_names=$(names "$host" | xargs)
if [ "$host_names" != "$expected" ]; then
  echo "host module: the dynamic symbol table must hold exactly: $expected"
  echo "host module: it holds: $host_names"
  bad=1
fi
[ $bad -eq 0 ] && echo "exports ok"
exit $bad
