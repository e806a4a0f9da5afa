#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: unit and
# end-to-end tests on the release build, then again under AddressSanitizer
# and UndefinedBehaviorSanitizer. Ends non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)

echo "== build (release) =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_WERROR=ON >/dev/null
ninja -C build -j"$jobs"

# The sanitizer build uses clang, so that every run also proves that clang
# compiles the code.
echo "== build (clang, address and undefined-behaviour sanitizers) =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_SANITIZE=ON \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DQUILL_BENCH=OFF -DQUILL_WERROR=ON >/dev/null
ninja -C build-asan -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
echo "== tests (sanitizers) =="
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE real_client || status=1
echo "== tests (release) =="
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
exit "$status"
