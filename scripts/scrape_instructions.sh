#!/usr/bin/env bash
# User-space instructions per scrape, reads included: the exporter runs under
# callgrind on N watched files made as scripts/bench.sh makes them, is
# scraped once to warm up, then counted over SCRAPES scrapes with one client
# (the files are read the ordinary way: valgrind does not run io_uring).
# A figure, not pass or fail; compare binaries within one run.
#
#   bash scripts/scrape_instructions.sh [N] [BINARY...]
#
# N defaults to 10000; each BINARY (default: build-bench/quillstat) is
# measured on the same files. SCRAPES (environment) defaults to 10.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/bench_files.sh
n=${1:-10000}
shift || true
bins=("$@")
if [ "${#bins[@]}" -eq 0 ]; then bins=(build-bench/quillstat); fi
scrapes=${SCRAPES:-10}

work=$(mktemp -d /tmp/quillstat-instr.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
bench_files "$work" "$n" "$port"

for bin in "${bins[@]}"; do
  out=$work/callgrind.out
  QUILLSTAT_NO_IO_URING=1 QUILLSTAT_COLLECTOR_CONFIG=$work/quillstat.yaml \
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out" \
    "$bin" --config "$work/quillstat.yaml" >/dev/null 2>"$work/valgrind.err" &
  pid=$!
  up=""
  for _ in $(seq 1 600); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/healthz"; then up=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [ -z "$up" ]; then
    echo "scrape_instructions: $bin did not start" >&2
    cat "$work/valgrind.err" >&2
    exit 1
  fi
  curl -s -o /dev/null "http://127.0.0.1:$port/metrics"
  callgrind_control -i on "$pid" >/dev/null 2>&1
  for _ in $(seq 1 "$scrapes"); do curl -s -o /dev/null "http://127.0.0.1:$port/metrics"; done
  callgrind_control -d "$pid" >/dev/null 2>&1
  total=$(sed -n 's/^summary: //p' "$out.1")
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
  rm -f "$out"*
  echo "$bin N=$n instructions_per_scrape=$((total / scrapes))"
done
