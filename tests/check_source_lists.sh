#!/usr/bin/env bash
# The build names every source file (no globbing): each C++ file of the tree must be named in the
# CMakeLists.txt of its part (or, for the programs the scripts build, in a script), and each public
# header in the installed header set, so that a file added without its line is caught here instead
# of silently left out of a library, a test program or the installed tree.
#   check_source_lists.sh SOURCE_DIR
set -euo pipefail
cd "$1"
bad=0
# check DIR FIND_ARGS -- FILES... : the path relative to DIR of each source or header file that
# find gives must appear in one of FILES (a fuzz target is named without its .cpp).
check() {
  local dir=$1 file name
  shift
  local find_args=()
  while [ "$1" != -- ]; do find_args+=("$1"); shift; done
  shift
  while IFS= read -r file; do
    name=${file#"$dir"/}
    [[ $dir = tests/fuzz && $name = *_fuzzer.cpp ]] && name="(${name%.cpp}"
    grep -qF -- "$name" "$@" || { echo "FAIL: $file is named in none of: $*"; bad=1; }
  done < <(find "$dir" "${find_args[@]}" \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) |
    LC_ALL=C sort)
}
check include -- CMakeLists.txt
check src -name '*.cpp' -- src/CMakeLists.txt
check tools -name '*.cpp' -- tools/CMakeLists.txt
check tests -maxdepth 1 -name '*.cpp' -- tests/CMakeLists.txt
check tests/fuzz -name '*.cpp' -- tests/fuzz/CMakeLists.txt
check tests/windows -name '*.cpp' -- tests/CMakeLists.txt tests/windows/CMakeLists.txt
check bench -name '*.cpp' -- bench/CMakeLists.txt scripts/*.sh
[ $bad -eq 0 ] && echo "every C++ source file and public header is named in the build"
exit $bad
