#!/usr/bin/env bash
# Writes cmake/serving_order.txt: the functions that serving runs, hottest
# first, so that the linker lays them out side by side at the start of the
# program's code. The kernel maps code 64 KiB around each page a process
# touches; with serving's few hundred functions scattered over 3 MiB of code,
# a busy exporter held most of its code resident, with them packed it holds
# a few hundred KiB. A list that has gone stale only costs that memory back:
# a function it does not name is laid out as before.
#
#   bash scripts/serving_order.sh [BINARY...]
#
# Each BINARY (default: build-bench/quillstat, the Release build, and
# build/quillstat, the RelWithDebInfo one: they inline differently) runs
# under callgrind on 10,000 watched files (QUILL_ORDER_FILES) and serves a
# mix of requests (each format and escaping, gzip, the health check, the
# landing page, the icon, a missing page, eight scrapes at once) and then
# pauses; the list is the union, by instructions run. Valgrind does not run
# io_uring, so every function of the batched reader is added after.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/bench_files.sh
bins=("$@")
if [ "${#bins[@]}" -eq 0 ]; then bins=(build-bench/quillstat build/quillstat); fi
n=${QUILL_ORDER_FILES:-10000}

work=$(mktemp -d /tmp/quillstat-order.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
bench_files "$work" "$n" "$port"

u=http://127.0.0.1:$port
k=0
for bin in "${bins[@]}"; do
  k=$((k + 1))
  out=$work/callgrind.$k
  QUILLSTAT_COLLECTOR_CONFIG=$work/quillstat.yaml \
    valgrind --tool=callgrind --demangle=no --instr-atstart=no --callgrind-out-file="$out" \
    "$bin" --config "$work/quillstat.yaml" >/dev/null 2>"$work/valgrind.err" &
  pid=$!
  up=""
  for _ in $(seq 1 600); do
    if curl -s -o /dev/null "$u/healthz"; then up=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [ -z "$up" ]; then
    echo "serving_order: $bin did not start" >&2
    cat "$work/valgrind.err" >&2
    exit 1
  fi
  callgrind_control -i on "$pid" >/dev/null 2>&1
  for _ in 1 2 3; do
    curl -s -o /dev/null "$u/metrics"
    curl -s -o /dev/null -H 'Accept-Encoding: gzip' "$u/metrics"
    curl -s -o /dev/null -H 'Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited' "$u/metrics"
    curl -s -o /dev/null -H 'Accept: application/openmetrics-text;version=1.0.0' "$u/metrics"
    curl -s -o /dev/null -H 'Accept: text/plain;version=1.0.0;escaping=values' "$u/metrics"
    curl -s -o /dev/null "$u/healthz"
    curl -s -o /dev/null "$u/"
    curl -s -o /dev/null "$u/favicon.ico"
    curl -s -o /dev/null "$u/nothere"
    # Scrapes at once, which share their reads.
    clients=()
    for _ in 1 2 3 4 5 6 7 8; do
      curl -s -o /dev/null "$u/metrics" &
      clients+=($!)
    done
    wait "${clients[@]}"
  done
  # Once scrapes pause, freed memory goes back (a thread of its own).
  sleep 2
  callgrind_control -d "$pid" >/dev/null 2>&1
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
  callgrind_annotate --threshold=100 --inclusive=no "$out".1 >"$work/annotated.$k" 2>/dev/null
  nm --defined-only "$bin" | awk '{ print $2, $3 }' >"$work/kinds.$k"
  reader=$(find "$(dirname "$bin")" -path '*quill_collect.dir*' -name 'batch_read.cpp.o' | head -n 1)
  if [ -n "$reader" ]; then nm --defined-only "$reader" | awk '$2 ~ /^[tTwW]$/ { print $3 }' >"$work/reader.$k"; fi
done

python3 - "$work" "$k" <<'PY' >cmake/serving_order.txt
import re, sys
work, runs = sys.argv[1], int(sys.argv[2])
line = re.compile(r'^\s*([\d,]+) \([^)]*\)\s+.*:(\S+) \[(.*)\]$')
cost = {}
for k in range(1, runs + 1):
    for l in open(f'{work}/annotated.{k}', errors='replace'):
        m = line.match(l.rstrip('\n'))
        if not m or not m.group(3).endswith('/quillstat'):
            continue
        cost[m.group(2)] = cost.get(m.group(2), 0) + int(m.group(1).replace(',', ''))
# The protocol-buffer library's archive is built without a section per
# function: naming one of its own functions would move the whole of its
# source file (descriptor building, text format) among the hot code. Its
# inline functions, compiled with the exporter's code, stay.
library = set()
for k in range(1, runs + 1):
    for l in open(f'{work}/kinds.{k}'):
        kind, _, name = l.rstrip('\n').partition(' ')
        if kind in ('T', 't') and '6google8protobuf' in name:
            library.add(name)
names = [n for n, _ in sorted(cost.items(), key=lambda kv: (-kv[1], kv[0])) if n not in library]
seen = set(names)
for k in range(1, runs + 1):
    try:
        extra = sorted(open(f'{work}/reader.{k}').read().split())
    except OSError:
        continue
    for n in extra:
        if n not in seen:
            seen.add(n)
            names.append(n)
print('# The functions that serving runs, hottest first: written by')
print('# scripts/serving_order.sh, read by the linker (see CMakeLists.txt).')
for n in names:
    print(n)
PY
echo "serving_order: $(grep -vc '^#' cmake/serving_order.txt) functions in cmake/serving_order.txt"
