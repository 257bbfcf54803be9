#!/usr/bin/env bash
# Installs lowvox into a scratch prefix and builds and runs programs outside lowvox against it.
#
#   run.sh install      BUILD_DIR PREFIX LIBDIR SOURCE  cmake --install, then check the tree
#   run.sh package      PREFIX LIBDIR WORK CC CXX       find_package: C, C++ (shared and static),
#                                                       C in a C-only project (static, also one
#                                                       with its own target named m) and a host
#                                                       that dlopens the host module
#   run.sh pkg-config   PREFIX LIBDIR WORK CC CXX       pkg-config: C and C++ shared, C --static
#   run.sh cxx17        PREFIX WORK CXX                 the C++ headers under -std=c++17: a clear
#                                                       #error each, and clean under -std=c++20
#   run.sh subdirectory SOURCE_DIR WORK CC CXX          add_subdirectory of the source tree
#   run.sh no-test-libs SOURCE_DIR WORK CC CXX          a build of the source tree on a machine
#                                                       without GoogleTest and Google Benchmark
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=$1
shift
fail() { echo "FAIL: $*"; exit 1; }
# The release and the SONAME's ABI number (CMakeLists.txt; NEWS.md states the rule).
version=0.3.0
soname=liblowvox.so.1

# Configures, builds and runs the consumer project in $1 with the remaining cmake arguments.
cmake_consumers() {
  local dir=$1
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; fail "configure $dir"; }
  cmake --build "$dir" -j4 >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; fail "build $dir"; }
}

case $mode in
install)
  build=$1 prefix=$2 libdir=$3 source=$4
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  lib=$prefix/$libdir
  for f in "$lib"/liblowvox.so.$version "$lib"/liblowvox.a "$lib"/liblowvox-host.so \
    "$lib"/pkgconfig/lowvox.pc "$lib"/cmake/lowvox/lowvoxConfig.cmake \
    "$lib"/cmake/lowvox/lowvoxConfigVersion.cmake "$prefix"/bin/lowvox; do
    [ -f "$f" ] || fail "not installed: ${f#"$prefix"/}"
  done
  [ "$(readlink "$lib/$soname")" = liblowvox.so.$version ] || fail "$soname link"
  [ "$(readlink "$lib/liblowvox.so")" = $soname ] || fail "liblowvox.so link"
  actual=$(readelf -d "$lib/liblowvox.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$actual" = $soname ] || fail "SONAME is '$actual'"
  # Every public header, and nothing from the library's inside.
  for h in codec.h export.h lowvox.h lowvox.hpp stream.h stream.hpp version.h; do
    [ -f "$prefix/include/lowvox/$h" ] || fail "header not installed: $h"
  done
  inside=$(find "$prefix/include" -type f ! -path "*/include/lowvox/*")
  [ -z "$inside" ] || fail "headers outside include/lowvox: $inside"
  # The license, the release notes and the documents the headers cite, and the examples when the
  # tree has them, each the same as in the tree; the license named by pkg-config and CMake.
  doc=$prefix/share/doc/lowvox
  grep -q "BSD 3-Clause License" "$doc/LICENSE" 2>/dev/null || fail "LICENSE not installed"
  grep -q "^## $version" "$doc/NEWS.md" 2>/dev/null || fail "NEWS.md without $version"
  for d in docs examples; do
    [ -d "$source/$d" ] || continue
    diff -r "$source/$d" "$doc/$d" >/dev/null || fail "share/doc/lowvox/$d differs from $d/"
  done
  grep -q "^License: BSD-3-Clause" "$lib/pkgconfig/lowvox.pc" || fail "lowvox.pc names no license"
  grep -q "lowvox_LICENSE_FILE" "$lib/cmake/lowvox/lowvoxConfig.cmake" ||
    fail "the CMake package names no license file"
  "$prefix/bin/lowvox" --help >/dev/null || fail "the installed lowvox does not run"
  echo "installed: $(cd "$prefix" && find . -type f -o -type l | sort | xargs)"
  ;;
package)
  prefix=$1 libdir=$2 work=$3 cc=$4 cxx=$5
  for linkage in shared static; do
    static=OFF
    [ $linkage = static ] && static=ON
    dir=$work/package-$linkage
    cmake_consumers "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DLOWVOX_CONSUMER_STATIC=$static
    needed=$(readelf -d "$dir/c_consumer" | grep -c 'NEEDED.*liblowvox' || true)
    if [ $linkage = shared ]; then
      [ "$needed" = 1 ] || fail "the shared consumer does not load $soname"
    else
      [ "$needed" = 0 ] || fail "the static consumer loads liblowvox"
    fi
    "$dir/c_consumer" || fail "C consumer ($linkage)"
    "$dir/cpp_consumer" || fail "C++ consumer ($linkage)"
  done
  dir=$work/package-c-only
  cmake_consumers "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DLOWVOX_CONSUMER_STATIC=ON \
    -DLOWVOX_CONSUMER_C_ONLY=ON
  "$dir/c_consumer" || fail "C consumer (static, C-only project)"
  # A project with a target of its own named m: the archive's mathematics library is libm still.
  dir=$work/package-own-m
  cmake_consumers "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DLOWVOX_CONSUMER_STATIC=ON \
    -DLOWVOX_CONSUMER_C_ONLY=ON -DLOWVOX_CONSUMER_OWN_M=ON
  "$dir/c_consumer" || fail "C consumer (static, C-only project with its own target m)"
  # The host module is found through lowvox::host's location.
  "$work/package-shared/host_consumer" || fail "host module"
  ;;
pkg-config)
  prefix=$1 libdir=$2 work=$3 cc=$4 cxx=$5
  dir=$work/pkg-config
  rm -rf "$dir"
  mkdir -p "$dir"
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  [ "$(pkg-config --modversion lowvox)" = $version ] || fail "pkg-config --modversion lowvox"
  pkg-config --atleast-version=${version%.*} lowvox ||
    fail "pkg-config --atleast-version=${version%.*} lowvox"
  [ -f "$(pkg-config --variable=licensefile lowvox)" ] || fail "pkg-config's licensefile is missing"
  read -ra cflags <<<"$(pkg-config --cflags lowvox)"
  read -ra libs <<<"$(pkg-config --libs lowvox)"
  read -ra static_libs <<<"$(pkg-config --libs --static lowvox)"
  strict=(-Wall -Wextra -Wpedantic -Werror)
  "$cc" -std=c11 "${strict[@]}" "${cflags[@]}" "$here/encode_decode.c" "${libs[@]}" -o "$dir/c_shared"
  "$cxx" -std=c++20 "${strict[@]}" "${cflags[@]}" "$here/encode_decode.cpp" "${libs[@]}" \
    -o "$dir/cpp_shared"
  # A fully static C program: the C++ runtime and everything else come from Libs.private.
  "$cc" -std=c11 "${strict[@]}" "${cflags[@]}" -static "$here/encode_decode.c" "${static_libs[@]}" \
    -o "$dir/c_static"
  readelf -d "$dir/c_shared" | grep -q "NEEDED.*\\[$soname\\]" ||
    fail "the pkg-config consumer does not load $soname"
  LD_LIBRARY_PATH=$prefix/$libdir "$dir/c_shared" || fail "C consumer (pkg-config)"
  LD_LIBRARY_PATH=$prefix/$libdir "$dir/cpp_shared" || fail "C++ consumer (pkg-config)"
  "$dir/c_static" || fail "C consumer (pkg-config --static)"
  ;;
cxx17)
  prefix=$1 work=$2 cxx=$3
  dir=$work/cxx17
  rm -rf "$dir"
  mkdir -p "$dir"
  # Each C++ header compiled below C++20 stops with its own clear message (not with the first
  # std::span it meets); under C++20 it compiles.
  for h in lowvox.hpp stream.hpp; do
    printf '#include <lowvox/%s>\nint main() { return 0; }\n' "$h" >"$dir/use_$h.cpp"
    if "$cxx" -std=c++17 -I"$prefix/include" -fsyntax-only "$dir/use_$h.cpp" >"$dir/$h.log" 2>&1; then
      fail "<lowvox/$h> compiled under -std=c++17"
    fi
    grep -q "error: .*lowvox: <lowvox/$h> needs C++20" "$dir/$h.log" ||
      { cat "$dir/$h.log"; fail "no clear message for <lowvox/$h> under -std=c++17"; }
    "$cxx" -std=c++20 -I"$prefix/include" -fsyntax-only "$dir/use_$h.cpp" ||
      fail "<lowvox/$h> does not compile under -std=c++20"
  done
  ;;
subdirectory)
  source=$1 work=$2 cc=$3 cxx=$4
  dir=$work/subdirectory
  cmake_consumers "$dir" -DLOWVOX_CONSUMER_USE=subdirectory -DLOWVOX_SOURCE_DIR="$source"
  # Only the library is built for a parent project: no tests, tools or benchmarks.
  for part in tests tools bench; do
    [ ! -e "$dir/lowvox/$part" ] || fail "the parent project built lowvox's $part"
  done
  "$dir/c_consumer" || fail "C consumer (add_subdirectory)"
  "$dir/cpp_consumer" || fail "C++ consumer (add_subdirectory)"
  ;;
no-test-libs)
  source=$1 work=$2 cc=$3 cxx=$4
  dir=$work/no-test-libs
  rm -rf "$dir"
  mkdir -p "$dir"
  cmake -S "$source" -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; fail "configure"; }
  for note in "GoogleTest not found" "Google Benchmark not found"; do
    grep -q "lowvox: $note" "$dir.configure.log" || fail "configure does not say: $note"
  done
  cmake --build "$dir" -j4 >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; fail "build"; }
  for f in liblowvox.so.$version liblowvox.a liblowvox-host.so tools/lowvox; do
    [ -f "$dir/$f" ] || fail "not built: $f"
  done
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "$mode: ok"
