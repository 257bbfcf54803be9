#!/usr/bin/env bash
# Cross-builds lowvox.dll for 32-bit Windows with MinGW-w64 and tests it.
#
#   windows-test.sh exports OUT_DIR            check the DLL's export and import tables and that
#                                              its code does its arithmetic on SSE2
#   windows-test.sh wine OUT_DIR REFERENCE_RUN run the Windows test host under Wine against the
#                                              native build's outputs (REFERENCE_RUN is the native
#                                              lowvox_reference_run program)
#   windows-test.sh [NATIVE_BUILD_DIR]         both, with OUT_DIR = NATIVE_BUILD_DIR/windows
#                                              (default: build)
#
# The cross build lives in OUT_DIR/build-win32; Wine runs in a throw-away prefix, OUT_DIR/wineprefix,
# made afresh on every run. Exit code 77 (skipped) when MinGW-w64 or Wine is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
skip=77

if [ $# -le 1 ] && [ "${1:-}" != exports ] && [ "${1:-}" != wine ]; then
  native=$(cd "${1:-$root/build}" && pwd)
  status=0
  bash "$0" exports "$native/windows" || status=$?
  bash "$0" wine "$native/windows" "$native/tests/lowvox_reference_run" || { s=$?; [ $status -eq 0 ] && status=$s; }
  exit $status
fi

mode=$1
out=$2
mkdir -p "$out"
out=$(cd "$out" && pwd)
build=$out/build-win32

if ! command -v i686-w64-mingw32-g++-win32 >/dev/null && ! command -v i686-w64-mingw32-g++ >/dev/null; then
  echo "SKIPPED: i686-w64-mingw32-g++ is not installed (Debian package g++-mingw-w64-i686)"
  exit $skip
fi

# The two modes may run at the same time from CTest; the build is shared, so take turns.
exec 9>"$out/.build.lock"
flock 9
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOWVOX_WERROR=ON -DLOWVOX_BUILD_TOOLS=OFF \
  -DLOWVOX_BUILD_BENCH=OFF >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
flock -u 9

dll=$build/lowvox.dll

case $mode in
exports)
  objdump=i686-w64-mingw32-objdump
  table=$("$objdump" -p "$dll")
  expected="Decode Encode FreeDecoder FreeEncoder GetFlavorProperty GetNumberOfFlavors GetNumberOfKTFlavors InitDecoder InitEncoder SetFlavor"
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^\t\[/ {print $3; next} on {on = 0}' <<<"$table" | sort | xargs)
  imports=$(awk '/DLL Name:/ {print $3}' <<<"$table" | sort -f | xargs)
  echo "exports: $exports"
  echo "imports: $imports"
  bad=0
  if [ "$exports" != "$expected" ]; then
    echo "FAIL: the export table must hold exactly: $expected"
    bad=1
  fi
  # Only DLLs that ship with every Windows: no C++ runtime, libgcc or winpthread to install.
  for name in $imports; do
    case ${name,,} in
      kernel32.dll | user32.dll | advapi32.dll | msvcrt.dll) ;;
      *) echo "FAIL: imports a DLL that is not part of Windows: $name"; bad=1 ;;
    esac
  done
  # Every object of the library is compiled for SSE2 arithmetic, never x87, without contraction.
  objects="$build/src/CMakeFiles"
  flags=$(cat "$objects"/lowvox_codec_objects.dir/flags.make "$objects"/lowvox_host_objects.dir/flags.make)
  for flag in -msse2 -mfpmath=sse -ffp-contract=off; do
    grep -q -- "$flag" <<<"$flags" || { echo "FAIL: the library is not compiled with $flag"; bad=1; }
  done
  grep -q -- -ffast-math <<<"$flags" && { echo "FAIL: the library is compiled with -ffast-math"; bad=1; }
  # ... and the compiled code does no x87 arithmetic: the x87 unit only passes float results back
  # (the 32-bit calling convention returns them in st(0)), so loads, stores and constant loads are
  # all that may appear. The mathematics library linked in is not part of this check.
  [ -n "$(find "$objects"/lowvox_codec_objects.dir -name '*.obj' -print -quit)" ] ||
    { echo "FAIL: no objects of the library under $objects"; bad=1; }
  x87=$(find "$objects"/lowvox_codec_objects.dir "$objects"/lowvox_host_objects.dir -name '*.obj' |
    LC_ALL=C sort | while IFS= read -r obj; do
    "$objdump" -d --no-show-raw-insn "$obj" | awk -F'\t' -v obj="${obj#"$build"/}" \
      'NF >= 2 { ins = $2; sub(/ .*/, "", ins);
                 if (ins ~ /^f/ && ins !~ /^(fld[sl]?|fst[sl]?|fstp[sl]?|fldz|fld1|fxch|fnstcw|fldcw)$/)
                   print obj ": " ins }'
  done | sort | uniq -c)
  if [ -n "$x87" ]; then
    echo "FAIL: x87 arithmetic in the library's code:"
    echo "$x87"
    bad=1
  fi
  [ $bad -eq 0 ] && echo "lowvox.dll: ten undecorated exports, system imports only, SSE2 arithmetic"
  exit $bad
  ;;
wine)
  reference_run=$3
  if ! command -v wine >/dev/null; then
    echo "SKIPPED: wine is not installed (Debian packages wine and wine32:i386)"
    exit $skip
  fi
  reference=$out/reference
  rm -rf "$reference"
  mkdir -p "$reference"
  wavs=("$root"/tests/data/speech_*.wav)
  "$reference_run" "$reference" "${wavs[@]}"

  export WINEPREFIX=$out/wineprefix WINEDEBUG=-all
  # No Mono, Gecko or desktop menu entries: the prefix only has to run a console program.
  export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
  unset DISPLAY WAYLAND_DISPLAY
  rm -rf "$WINEPREFIX"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wineboot --init >"$out/wineboot.log" 2>&1 || true
  # A Wine without its 32-bit part cannot start the programs at all; the probe without arguments
  # only prints its usage and exits with 2.
  probe_status=0
  (cd "$build" && wine ./lowvox_math_probe.exe </dev/null >"$out/wine-check.log" 2>&1) || probe_status=$?
  if [ $probe_status -ne 2 ]; then
    cat "$out/wine-check.log"
    echo "SKIPPED: this Wine cannot run 32-bit Windows programs (Debian package wine32:i386)"
    exit $skip
  fi
  status=0
  (cd "$build" && wine ./lowvox_windows_host.exe "$reference" "${wavs[@]}" </dev/null | tr -d '\r') || status=$?
  # Which mathematics-library functions differ between the two builds, on the codec's own calls.
  (cd "$build" && wine ./lowvox_math_probe.exe "$reference/math_calls.bin" </dev/null | tr -d '\r') || status=1
  wineserver -w >/dev/null 2>&1 || true
  exit $status
  ;;
*)
  echo "unknown mode: $mode" >&2
  exit 2
  ;;
esac
