#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# them. Needs clang and Debian's libclang-rt-14-dev.
#
#   scripts/fuzz.sh [SECONDS]      fuzz each target for SECONDS (default 60), one after the other;
#                                  crashing inputs are kept in build-fuzz/findings/
#   scripts/fuzz.sh --ci           a short, repeatable run of every target (fixed seed and run
#                                  counts, well under 5 minutes in all), as the test suite runs it
#   scripts/fuzz.sh --long SECONDS [--workers N] [--dir DIR] [TARGET...]
#                                  fuzz all (or the named) targets at once for SECONDS each, with
#                                  N worker processes per target (default 2); per target DIR
#                                  (default build-fuzz/long) holds corpus/, findings/ and log;
#                                  ends with the report below
#   scripts/fuzz.sh --report DIR   executions, coverage and findings per target of a long run
#
# Every target starts from its committed seed corpus (tests/fuzz/corpus/<target>/). LeakSanitizer
# reads tests/fuzz/lsan.supp (one documented third-party leak).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The targets, one per line, with the run count of the --ci run (sized to a few seconds each).
ci_runs() {
  case $1 in
    decode_fuzzer) echo 30000 ;;
    encode_fuzzer) echo 6000 ;;
    resource_files_fuzzer) echo 200000 ;;
    entry_points_fuzzer) echo 1500 ;;
    api_fuzzer) echo 5000 ;;
    localized_strings_fuzzer) echo 20000 ;;
    stream_reader_fuzzer) echo 20000 ;;
    audio_input_fuzzer) echo 20000 ;;
    *) echo 2000 ;;
  esac
}
targets=(
  decode_fuzzer
  encode_fuzzer
  resource_files_fuzzer
  entry_points_fuzzer
  api_fuzzer
  localized_strings_fuzzer
  stream_reader_fuzzer
  audio_input_fuzzer
)

export LSAN_OPTIONS="suppressions=$root/tests/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# Execution count, coverage and findings of one target's log and findings directory.
report_line() {
  local target=$1 log=$2 findings=$3
  local last execs cov ft corp crashes
  # Fork mode prints "#N: cov: C ft: F corp: K ... oom/timeout/crash: a/b/c"; a single process
  # "#N <event> cov: C ft: F corp: K/..."
  last=$(grep -E '^#[0-9]+:? ' "$log" | tail -1 || true)
  execs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
  cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | awk '{print $2}')
  ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | awk '{print $2}')
  corp=$(grep -oE 'corp: [0-9]+' <<<"$last" | awk '{print $2}')
  crashes=$(grep -oE 'oom/timeout/crash: [0-9/]+' <<<"$last" | awk '{print $2}')
  local found=0
  [ -d "$findings" ] && found=$(find "$findings" -type f | wc -l)
  printf '%-26s executions %12s  coverage %6s  features %7s  corpus %6s  oom/timeout/crash %-9s findings %s\n' \
    "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${crashes:-n/a}" "$found"
}

if [ "${1:-}" = "--report" ]; then
  dir=${2:?--report needs the directory of a long run}
  for d in "$dir"/*/; do
    t=$(basename "$d")
    [ "$t" = bin ] && continue
    [ -f "$d/log" ] && report_line "$t" "$d/log" "$d/findings"
  done
  exit 0
fi

# Debug assertions on, optimised with -O1 (the usual libFuzzer setting: fast enough to explore,
# and the sanitizers still see every access).
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DLOWVOX_FUZZ=ON -DLOWVOX_BUILD_TESTS=OFF -DLOWVOX_BUILD_TOOLS=OFF -DLOWVOX_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"${LOWVOX_FUZZ_BUILD_JOBS:-6}" --target lowvox_fuzzers >/dev/null

# A fresh working corpus for target in dir, seeded from the committed one.
seed_corpus() {
  local target=$1 dir=$2
  mkdir -p "$dir"
  if [ -d "tests/fuzz/corpus/$target" ]; then cp -n "tests/fuzz/corpus/$target"/* "$dir"/ 2>/dev/null || true; fi
}

if [ "${1:-}" = "--long" ]; then
  shift
  seconds=${1:?--long needs a time in seconds}
  shift
  workers=2
  dir=build-fuzz/long
  chosen=()
  while [ $# -gt 0 ]; do
    case $1 in
      --workers) workers=$2; shift 2 ;;
      --dir) dir=$2; shift 2 ;;
      *) chosen+=("$1"); shift ;;
    esac
  done
  [ ${#chosen[@]} -gt 0 ] || chosen=("${targets[@]}")
  # The programs run from a copy, so that rebuilding build-fuzz meanwhile changes no running job.
  mkdir -p "$dir/bin"
  for target in "${chosen[@]}"; do cp "build-fuzz/tests/fuzz/$target" "$dir/bin/"; done
  pids=()
  for target in "${chosen[@]}"; do
    mkdir -p "$dir/$target/findings"
    seed_corpus "$target" "$dir/$target/corpus"
    # Fork mode: the workers share the corpus; a crash, leak or timeout is kept and the run goes
    # on, so the report counts every finding of the whole time.
    "$dir/bin/$target" -fork="$workers" -max_total_time="$seconds" -timeout=30 \
      -rss_limit_mb=2560 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -artifact_prefix="$dir/$target/findings/" "$dir/$target/corpus" >"$dir/$target/log" 2>&1 &
    pids+=($!)
    echo "fuzz $target: started (pid $!, $workers workers, $seconds s), log $dir/$target/log"
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  exec "$0" --report "$dir"
fi

mkdir -p build-fuzz/findings
status=0
for target in "${targets[@]}"; do
  if [ "${1:-}" = "--ci" ]; then
    options="-seed=1 -runs=$(ci_runs "$target")"
    corpus=build-fuzz/ci-corpus/$target
    rm -rf "$corpus"
  else
    options="-max_total_time=${1:-60}"
    corpus=build-fuzz/corpus/$target
  fi
  seed_corpus "$target" "$corpus"
  # shellcheck disable=SC2086
  if "build-fuzz/tests/fuzz/$target" $options -timeout=30 -artifact_prefix=build-fuzz/findings/ \
      "$corpus" >"build-fuzz/$target.log" 2>&1; then
    echo "fuzz $target: $(grep -o 'Done [0-9]* runs[^#]*' "build-fuzz/$target.log" | tail -1)"
  else
    echo "fuzz $target: FAILED (build-fuzz/$target.log)"
    grep -E "ERROR|runtime error|SUMMARY|fuzz check failed" "build-fuzz/$target.log" | head -5
    status=1
  fi
done
exit $status
