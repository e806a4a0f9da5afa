#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: unit and
# end-to-end tests on the release build, then again under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the unit tests of the modules that run
# threads and the end-to-end tests under ThreadSanitizer, then each fuzz
# target for a short time (QUILL_FUZZ_SECONDS, default 15). Ends non-zero on
# any failure, and on any sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
status=0

# What failed, told again at the very end: a long run's output is often read
# from its tail only.
failures=()
failed() {
  failures+=("$1")
  status=1
}
# Runs ctest, keeping its output in LOG; on failure, records the names of the
# tests that failed.
run_ctest() {
  local what=$1 log=$2
  shift 2
  if ! ctest "$@" 2>&1 | tee "$log"; then
    failed "$what: $(sed -n '/The following tests FAILED/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' \
      | sed -E 's/^[[:space:]]+[0-9]+ - //' | tr '\n' ';')"
  fi
}

# The parts of the run and how long each took, printed at the end.
timings=()
part_name=
part_start=0
part() {
  part_end
  echo "== $1 =="
  part_name=$1
  part_start=$SECONDS
}
part_end() {
  if [ -n "$part_name" ]; then
    timings+=("$(printf '%5ds  %s' $((SECONDS - part_start)) "$part_name")")
  fi
  part_name=
}

# Sanitizer reports go to files in one folder per build: the service ends
# with _Exit, and a report in a process that a test starts would otherwise
# pass unnoticed (or land in the middle of the output a test compares). Any
# file that appears fails the run, and is printed.
reports_dir() {
  local dir=$PWD/$1/sanitizer-reports
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "$dir"
}
check_reports() {
  local dir=$1 f
  if [ -n "$(ls -A "$dir")" ]; then
    echo "== sanitizer reports ($dir) =="
    for f in "$dir"/*; do
      echo "--- $f"
      cat "$f"
    done
    failed "sanitizer reports in $dir: $(grep -h -m1 '^SUMMARY:' "$dir"/* | sort | uniq -c | tr '\n' ';')"
  fi
}

part "build (release)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

# The sanitizer builds use clang, so that every run also proves that clang
# compiles the code.
part "build (clang, address and undefined-behaviour sanitizers)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

part "tests (address and undefined-behaviour sanitizers)"
reports=$(reports_dir build-asan)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:log_path=$reports/asan \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan \
  run_ctest "tests (address and undefined-behaviour sanitizers)" build-asan/ctest.log \
  --preset asan -j "$jobs"
check_reports "$reports"

# ThreadSanitizer over what runs threads: the unit tests of the modules that
# start or share threads (each unit test carries its module as label) and
# the end-to-end tests. Only the binaries these need are built.
part "build (clang, thread sanitizer)"
cmake --preset tsan >/dev/null
tsan_modules=(app base collect expo http log ratelimit)
cmake --build --preset tsan -j "$jobs" --target quillstat quillstat-check "${tsan_modules[@]/#/test_}"

part "tests (thread sanitizer)"
reports=$(reports_dir build-tsan)
label_regex="^($(IFS='|'; echo "${tsan_modules[*]}")|e2e)\$"
TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
  run_ctest "tests (thread sanitizer)" build-tsan/ctest.log \
  --preset tsan -j "$jobs" -L "$label_regex"
check_reports "$reports"

# Each fuzz target (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer)
# briefly, from its seed corpus; scripts/fuzz.sh runs them longer.
part "build (clang, fuzz targets)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

part "fuzz (each target ${QUILL_FUZZ_SECONDS:-15} s)"
QUILL_FUZZ_JOBS=$jobs bash scripts/fuzz.sh all "${QUILL_FUZZ_SECONDS:-15}" 2>&1 | tee build-fuzz/fuzz.log \
  || failed "fuzz: $(grep -E '^fuzz .*: FAILED' build-fuzz/fuzz.log | tr '\n' ';')"

part "tests (release)"
run_ctest "tests (release)" build/ctest.log --preset release -j "$jobs"
part_end

echo "== time per part =="
printf '%s\n' "${timings[@]}"
if [ "${#failures[@]}" -gt 0 ]; then
  echo "== failed =="
  printf '%s\n' "${failures[@]}"
fi
exit "$status"
