#!/usr/bin/env bash
# Builds and runs the fuzz targets (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, clang) in build-fuzz/.
#
#   bash scripts/fuzz.sh TARGET SECONDS     # one target, e.g. http_server 600
#   bash scripts/fuzz.sh all SECONDS        # every target, SECONDS each
#   bash scripts/fuzz.sh list               # the targets
#
# Each run starts from the seed corpus fuzz/corpus/TARGET/ and the inputs that
# earlier runs found (build-fuzz/corpus/TARGET/, kept between runs; the seeds
# are never written to). A crash, leak or failed oracle stops the run with
# status 1 and leaves the input in build-fuzz/artifacts/TARGET/; run it again
# with: build-fuzz/fuzz/fuzz_TARGET FILE. Settings: QUILL_FUZZ_JOBS (parallel
# build jobs, default all cores), QUILL_FUZZ_ARGS (more libFuzzer options).
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
for f in fuzz/*_fuzz.cpp; do
  n=${f##*/}
  targets+=("${n%_fuzz.cpp}")
done

usage() {
  echo "usage: bash scripts/fuzz.sh TARGET|all SECONDS   (targets: ${targets[*]})" >&2
  exit 2
}

if [ "${1:-}" = list ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
[ $# -eq 2 ] || usage
[[ $2 =~ ^[0-9]+$ ]] && [ "$2" -gt 0 ] || usage
if [ "$1" = all ]; then
  run=("${targets[@]}")
else
  [ -f "fuzz/$1_fuzz.cpp" ] || usage
  run=("$1")
fi
seconds=$2

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${QUILL_FUZZ_JOBS:-$(nproc)}" --target "${run[@]/#/fuzz_}"

status=0
for t in "${run[@]}"; do
  echo "== fuzz $t (${seconds}s) =="
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/artifacts/$t"
  # shellcheck disable=SC2086
  if ! "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t/" ${QUILL_FUZZ_ARGS:-} \
      "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"build-fuzz/fuzz-$t.log" 2>&1; then
    tail -60 "build-fuzz/fuzz-$t.log"
    echo "fuzz $t: FAILED; the input is in build-fuzz/artifacts/$t/, the log in build-fuzz/fuzz-$t.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "build-fuzz/fuzz-$t.log" | tr '\n' ' '
    echo
  fi
done
exit "$status"
