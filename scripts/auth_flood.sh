#!/usr/bin/env bash
# Basic authentication under a flood of wrong passwords. The exporter runs
# with one user (a bcrypt hash of cost 10, as `htpasswd -nBC 10` makes it)
# and ten watched files; one keep-alive client with the right password
# scrapes /metrics one request at a time, first alone, then while F clients
# send a wrong password as fast as they are answered. For each F it prints
# the right client's median latency without and with the flood, their
# ratio, how many of its scrapes were refused, and what the flood got
# (401: its check ran; 503: refused unchecked). Beside each, the same
# flood without credentials (401 at once, no check at all): what F clients
# cost the network threads whatever they send. Figures, not pass or fail;
# the ratios within one run are what count.
#
#   bash scripts/auth_flood.sh [OTHER_BINARY...]
#
# It builds quillstat and the load client (Release) and measures that
# binary, then each other binary given (a build of another commit, say), in
# the same run with the same load client.
#
# Settings (environment): QUILL_FLOOD_CLIENTS ("16 80"), QUILL_FLOOD_SECONDS
# (3, for each phase), QUILL_FLOOD_BUILD (build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=${QUILL_FLOOD_BUILD:-$root/build-bench}
counts=${QUILL_FLOOD_CLIENTS:-"16 80"}
seconds=${QUILL_FLOOD_SECONDS:-3}

echo "auth_flood: building (Release) in $build" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILL_TESTS=OFF -DQUILL_BENCH=ON >/dev/null
ninja -C "$build" -j6 quillstat quill_load >/dev/null
load=$build/bench/quill_load
bins=("$build/quillstat" "$@")

# bcrypt, cost 10, of "secret".
hash='$2b$10$GmyOIGDoPdTLCxj7P/59DexDigP2g9.3OyJsX0pfyMreM7KQb2ei6'

work=$(mktemp -d /tmp/quillstat-auth-flood.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

val() { sed -n "s/^$2=//p" "$1" | head -n1; }

rows=()
for bin in "${bins[@]}"; do
  dir=$work/run$((${#rows[@]}))
  mkdir -p "$dir/files"
  port=$("$load" free-port)
  printf 'basic_auth_users:\n  alice: %s\n' "$hash" >"$dir/web.yml"
  {
    printf 'address: 127.0.0.1\nport: %s\nmetricsPath: /metrics\nlog:\n  level: warn\n' "$port"
    printf '  log_path: %s/quillstat.log\nextensions:\n  web_config_file: %s/web.yml\nentities:\n' "$dir" "$dir"
    for i in 0 1 2 3 4 5 6 7 8 9; do
      echo "$i.5" >"$dir/files/f$i"
      printf '  - file: %s/files/f%d\n    name: flood_%d\n    help: File %d.\n' "$dir" "$i" "$i" "$i"
    done
  } >"$dir/quillstat.yaml"
  QUILLSTAT_COLLECTOR_CONFIG=$dir/quillstat.yaml "$bin" --config "$dir/quillstat.yaml" \
    >"$dir/stdout.txt" 2>"$dir/stderr.txt" &
  server_pid=$!
  # Up once /healthz answers (401 without credentials).
  for _ in $(seq 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/healthz" || true)
    [ "$code" = 401 ] && break
    sleep 0.1
  done
  for f in $counts; do
  for kind in alice:wrong none; do
    echo "auth_flood: $bin with $f flooding clients ($kind)" >&2
    out=$dir/flood$f-${kind%%:*}.txt
    "$load" auth-flood "$port" /metrics alice:secret "$kind" "$f" "$seconds" >"$out"
    what="wrong password"
    [ "$kind" = none ] && what="no credentials"
    rows+=("$(printf '| %s | %d, %s | %.3f ms | %.3f ms | %.2f | %.3f ms | %s of %s | %s of %s | %s | %s |' \
      "$bin" "$f" "$what" \
      "$(awk -v v="$(val "$out" quiet_p50_us)" 'BEGIN { print v / 1000 }')" \
      "$(awk -v v="$(val "$out" flood_p50_us)" 'BEGIN { print v / 1000 }')" \
      "$(val "$out" flood_ratio_p50)" \
      "$(awk -v v="$(val "$out" flood_p99_us)" 'BEGIN { print v / 1000 }')" \
      "$(val "$out" quiet_refused)" "$(val "$out" quiet_requests)" \
      "$(val "$out" flood_refused)" "$(val "$out" flood_requests)" \
      "$(val "$out" flooders_401)" "$(val "$out" flooders_503)")")
  done
  done
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
done

echo
echo "quillstat $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u +%Y-%m-%d)," \
  "$(nproc) cores, kernel $(uname -r), ${seconds} s per phase"
echo
echo "| binary | flood | p50 alone | p50 in flood | ratio | p99 in flood | refused alone | refused in flood | flood 401 | flood 503 |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
