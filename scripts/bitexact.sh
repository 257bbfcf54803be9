#!/usr/bin/env bash
# Bit-for-bit comparison of two lowvox builds: encodes, decodes and lossy-decodes (seeded 15 %
# frame loss; both decodes also through the postfilter) about 11 minutes of mixed input (the
# bundled speech, the Asterisk prompt sets, silence, full-scale noise, square waves, sweeps) in
# both flavors through the public C API of each build's static library, and compares the outputs
# byte for byte.
#
#   scripts/bitexact.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 OLD_BUILD_DIR NEW_BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build_probe() {  # build dir -> probe binary linked against that build's library
  local lib="$1/liblowvox.a"
  if [ ! -f "$lib" ]; then
    echo "bitexact: no $lib" >&2
    exit 2
  fi
  # The configured headers (lowvox/version.h) live in the build directory.
  g++ -std=c++20 -O2 -I"$root/include" -I"$1/include" "$root/bench/bitexact_dump.cpp" "$lib" -o "$2"
}

build_probe "$1" "$work/old"
build_probe "$2" "$work/new"

# Speech: the bundled prompts, then about 3 minutes from each Asterisk prompt set (files
# sorted, so the input is the same on every machine with these packages); the probe adds 3
# minutes of synthetic signals.
speech=("$root"/tests/data/*.wav)
sets=0
for dir in /usr/share/asterisk/sounds/*/; do
  [ -L "${dir%/}" ] && continue  # the language links point at the same sets
  budget=$((3 * 60 * 16000))
  while IFS= read -r f; do
    speech+=("$f")
    budget=$((budget - $(stat -c %s "$f")))
    [ "$budget" -le 0 ] && break
  done < <(find "$dir" -name '*.wav' | LC_ALL=C sort)
  sets=$((sets + 1))
done
[ "$sets" -gt 0 ] || echo "bitexact: no Asterisk prompts installed; speech is the bundled files only" >&2
"$work/old" mix "$work/input.pcm" "${speech[@]}"

"$work/old" code "$work/input.pcm" "$work/old.bin" &
"$work/new" code "$work/input.pcm" "$work/new.bin" &
wait %1 && wait %2
if cmp "$work/old.bin" "$work/new.bin"; then
  echo "bitexact: identical ($(stat -c %s "$work/new.bin") bytes of coded and decoded output)"
else
  echo "bitexact: OUTPUTS DIFFER" >&2
  exit 1
fi
