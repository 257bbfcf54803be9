#!/usr/bin/env bash
# Instructions per second of audio under callgrind: lowvox (both flavors at the fast, reference
# and deeper encoder levels, encode and decode; the reference level's decode also through the
# postfilter) and
# G.729A (bcg729) on a fixed 10 s signal (the bundled speech, repeated). Only the coding loop is
# counted. The probe is linked against the given build's libraries.
#
#   scripts/callgrind.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
command -v valgrind >/dev/null || { echo "callgrind: valgrind is not installed" >&2; exit 2; }
for lib in "$build/bench/liblowvox_peers.a" "$build/liblowvox.a"; do
  [ -f "$lib" ] || { echo "callgrind: no $lib (build with the benchmarks on)" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The peers library was compiled with the codecs it found; link every one of them that exists.
peers=$(pkg-config --libs libbcg729 opus speex codec2 opencore-amrnb 2>/dev/null || true)
[ -f /usr/include/gsm.h ] && peers="$peers -lgsm"
g++ -std=c++20 -O2 -g -I"$root/bench" -I"$root/include" "$root/bench/callgrind_probe.cpp" \
  "$build/bench/liblowvox_peers.a" "$build/liblowvox.a" $peers -o "$work/probe"

printf '%-18s %-7s %16s\n' codec dir 'Minstr/audio s'
for codec in "lowvox-6.5 fast" lowvox-6.5 "lowvox-6.5 deep" "lowvox-6.5 postfilter" \
  "lowvox-8.5 fast" lowvox-8.5 "lowvox-8.5 deep" "lowvox-8.5 postfilter" "G.729A (bcg729)"; do
  dirs="encode decode"
  # The levels differ in the encoder only, the postfilter in the decoder only.
  case "$codec" in *" fast" | *" deep") dirs=encode ;; *" postfilter") dirs=decode ;; esac
  for dir in $dirs; do
    valgrind --tool=callgrind --callgrind-out-file="$work/out" --toggle-collect="probe_$dir" \
      "$work/probe" "$root/tests/data" "$codec" "$dir" 2>"$work/log" ||
      { cat "$work/log" >&2; exit 1; }
    total=$(sed -n 's/^summary: *//p' "$work/out" | awk '{print $1}')
    awk -v c="$codec" -v d="$dir" -v t="$total" 'BEGIN { printf "%-18s %-7s %16.2f\n", c, d, t / 10 / 1e6 }'
  done
done
