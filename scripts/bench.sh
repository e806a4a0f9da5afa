#!/usr/bin/env bash
# The benchmark command: for N = 10, 100, 1,000, 10,000, 30,000 and 100,000
# watched files it
# makes the files, measures the floor (a small program that opens, reads,
# closes and parses the same files, median time per pass), starts the
# exporter on them, measures scrape latency with one keep-alive client,
# throughput with several, the server's CPU time per scrape and its resident
# memory, and prints a table with every figure beside the floor and as a
# ratio to it, and beside a second floor: the same files read in batches
# through io_uring. Beside the made-up files, "real" is every readable file
# under /proc/sys and /sys that holds one integer, found at benchmark time
# (anything that blocks or takes longer than 0.2 s to read is skipped); it
# is measured twice, as the exporter reads by default and with
# QUILLSTAT_NO_IO_URING=1 ("plain"). Figures, not pass or fail; ratios within
# one run are what count. Takes several minutes (100,000 files take the
# longest). QUILLSTAT_NO_IO_URING=1 measures the exporter's ordinary reads.
#
#   bash scripts/bench.sh
#
# Settings (environment): QUILL_BENCH_SIZES ("10 100 1000 10000 30000 100000
# real"), QUILL_BENCH_CLIENTS (4), QUILL_BENCH_MEMORY_CLIENTS (8, the
# clients whose peak of resident memory is measured), QUILL_BENCH_LATENCY_SECONDS (2),
# QUILL_BENCH_LOAD_SECONDS (3), QUILL_BENCH_FLOOR_SECONDS (1),
# QUILL_BENCH_BUILD (build-bench), QUILL_BENCH_KEEP (keep the work folder),
# QUILL_BENCH_BEFORE (another quillstat binary, say of an earlier commit:
# measured beside this one on the same files in the same run, its rows
# marked "before").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=lib/bench_files.sh
. scripts/lib/bench_files.sh

build=${QUILL_BENCH_BUILD:-$root/build-bench}
sizes=${QUILL_BENCH_SIZES:-"10 100 1000 10000 30000 100000 real"}
before=${QUILL_BENCH_BEFORE:-}
clients=${QUILL_BENCH_CLIENTS:-4}
mem_clients=${QUILL_BENCH_MEMORY_CLIENTS:-8}
lat_s=${QUILL_BENCH_LATENCY_SECONDS:-2}
load_s=${QUILL_BENCH_LOAD_SECONDS:-3}
floor_s=${QUILL_BENCH_FLOOR_SECONDS:-1}

echo "bench: building (Release) in $build" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILL_TESTS=OFF -DQUILL_BENCH=ON >/dev/null
ninja -C "$build" -j2 quillstat quill_floor quill_load >/dev/null

bin=$build/quillstat
floor=$build/bench/quill_floor
load=$build/bench/quill_load

work=$(mktemp -d /tmp/quillstat-bench.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -z "${QUILL_BENCH_KEEP:-}" ]; then rm -rf "$work"; else echo "bench: kept $work" >&2; fi
}
trap cleanup EXIT

# key=value lines of a file -> the value of one key.
val() { sed -n "s/^$2=//p" "$1" | head -n1; }

cores=$(nproc)
results=$work/results
: >"$results"

# The real-file workload: every readable regular file under /proc/sys and
# /sys that holds one integer, read once here non-blocking with a time limit
# (debugfs, tracing, security and slab folders are left out), as its list and a
# configuration like the made-up ones.
real_files() {
  python3 - "$1" "$2" <<'PY'
import json, os, re, signal, stat, sys
dir, port = sys.argv[1], sys.argv[2]
class Slow(Exception):
    pass
def slow(*_):
    raise Slow()
signal.signal(signal.SIGALRM, slow)
number = re.compile(rb"^-?[0-9]+$")
# Slab counters change their format ("0", "240 N0=240") from read to read.
skip = ("/sys/kernel/debug", "/sys/kernel/tracing", "/sys/kernel/security", "/sys/kernel/slab")
found = []
for top in ("/proc/sys", "/sys"):
    for d, subdirs, names in os.walk(top):
        if d.startswith(skip):
            subdirs[:] = []
            continue
        for name in sorted(names):
            p = os.path.join(d, name)
            try:
                st = os.lstat(p)
                if not stat.S_ISREG(st.st_mode) or not st.st_mode & 0o444:
                    continue
                signal.setitimer(signal.ITIMER_REAL, 0.2)
                try:
                    fd = os.open(p, os.O_RDONLY | os.O_NONBLOCK)
                    try:
                        data = os.read(fd, 4096)
                        more = os.read(fd, 4096) if data else b""
                    finally:
                        os.close(fd)
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
            except (OSError, Slow):
                continue
            if not more and number.match(data.strip()):
                found.append(p)
with open(os.path.join(dir, "files.txt"), "w") as lst:
    lst.writelines(p + "\n" for p in found)
with open(os.path.join(dir, "quillstat.yaml"), "w") as cfg:
    cfg.write("address: 127.0.0.1\nport: %s\nmetricsPath: /metrics\nlog:\n  level: warn\n"
              "  log_path: %s/quillstat.log\npath_as_label_enabled: true\nentities:\n" % (port, dir))
    for i, p in enumerate(found):
        cfg.write("  - file: %s\n    name: real_%d\n    help: Real file %d.\n    labels:\n      source: bench\n"
                  % (json.dumps(p), i, i))
print(len(found))
PY
}

for n in $sizes; do
  dir=$work/n$n
  mkdir -p "$dir/files"
  port=$("$load" free-port)
  if [ "$n" = real ]; then
    echo "bench: real files: finding them" >&2
    count=$(real_files "$dir" "$port")
    echo "bench: real files: $count" >&2
  else
    # The watched files (one number each), their list for the floor, and one
    # configuration holding the service settings and the entities. Logging is
    # at warn into a file of its own, so that it is not what is measured.
    bench_files "$dir" "$n" "$port"
  fi

  echo "bench: N=$n floor" >&2
  # A kernel file may fail now and then (a value that is briefly no
  # number): the floor counts it and goes on.
  "$floor" "$dir/files.txt" "$floor_s" >"$dir/floor1.txt" || true

  # The exporters measured on these files: this build's, with ordinary
  # reads too on the real files, and the one to compare with, if any.
  runs="now"
  if [ "$n" = real ]; then runs="$runs now-plain"; fi
  if [ -n "$before" ]; then
    runs="$runs before"
    if [ "$n" = real ]; then runs="$runs before-plain"; fi
  fi
  for run in $runs; do
    exe=$bin
    case $run in before*) exe=$before ;; esac
    plain=${QUILLSTAT_NO_IO_URING:-}
    case $run in *-plain) plain=1 ;; esac
    echo "bench: N=$n exporter ($run) on port $port" >&2
    QUILLSTAT_NO_IO_URING=$plain QUILLSTAT_COLLECTOR_CONFIG=$dir/quillstat.yaml "$exe" --config "$dir/quillstat.yaml" \
      >"$dir/stdout.txt" 2>"$dir/stderr.txt" &
    server_pid=$!
    "$load" wait "$port" 30
    sleep 0.3
    "$load" run "$port" "$server_pid" /metrics "$lat_s" "$clients" "$load_s" "$dir/files.txt" >"$dir/load-$run.txt"
    "$load" memory "$port" "$server_pid" /metrics "$mem_clients" "$load_s" >>"$dir/load-$run.txt"
    kill -TERM "$server_pid"
    wait "$server_pid" || true
    server_pid=""
    if [ -s "$dir/quillstat.log" ]; then
      echo "bench: N=$n ($run) the exporter logged:" >&2
      head -n 3 "$dir/quillstat.log" >&2
      : >"$dir/quillstat.log"
    fi
  done

  # The floor again after the load; the lower of the two medians is taken
  # (it only makes the ratios stricter).
  "$floor" "$dir/files.txt" "$floor_s" >"$dir/floor2.txt" || true

  f1=$(val "$dir/floor1.txt" floor_pass_us); f2=$(val "$dir/floor2.txt" floor_pass_us)
  c1=$(val "$dir/floor1.txt" floor_cpu_us); c2=$(val "$dir/floor2.txt" floor_cpu_us)
  fl=$(awk -v a="$f1" -v b="$f2" 'BEGIN { print (a < b ? a : b) }')
  fc=$(awk -v a="$c1" -v b="$c2" 'BEGIN { print (a < b ? a : b) }')
  frss=$(val "$dir/floor1.txt" floor_maxrss_kib)
  u1=$(val "$dir/floor1.txt" uring_pass_us); u2=$(val "$dir/floor2.txt" uring_pass_us)
  uc1=$(val "$dir/floor1.txt" uring_cpu_us); uc2=$(val "$dir/floor2.txt" uring_cpu_us)
  ul=$(awk -v a="${u1:-0}" -v b="${u2:-0}" 'BEGIN { print (a < b ? a : b) }')
  uc=$(awk -v a="${uc1:-0}" -v b="${uc2:-0}" 'BEGIN { print (a < b ? a : b) }')
  label=$n
  if [ "$n" = real ]; then label="r$(grep -c . "$dir/files.txt")"; fi
  for run in $runs; do
    tag=$label
    case $run in
      now-plain) tag="$label plain" ;;
      before) tag="$label before" ;;
      before-plain) tag="$label before plain" ;;
    esac
    echo "n=${tag// /_} floor_us=$fl floor_cpu_us=$fc floor_rss_kib=$frss uring_us=$ul uring_cpu_us=$uc $(tr '\n' ' ' <"$dir/load-$run.txt")" >>"$results"
  done
done

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null | grep -q . && echo "+changes" || true)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)

echo
echo "quillstat $commit$dirty, $(date -u +%Y-%m-%d), $cores cores ($cpu), $clients load clients, Release build"
echo
awk -v cores="$cores" -v clients="$clients" '
function get(k,   i, kv) {
  for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] }
  return ""
}
function line(n, what, a, b, r, ub, ur) {
  printf "| %-18s | %-34s | %12s | %12s | %6s | %12s | %6s |\n", n, what, a, b, r, ub, ur
}
function row(n, what, value, fl, unit, fmt, ufl) {
  line(n, what, sprintf(fmt, value) " " unit, sprintf(fmt, fl) " " unit, sprintf("%.2f", fl > 0 ? value / fl : 0),
       ufl > 0 ? sprintf(fmt, ufl) " " unit : "", ufl > 0 ? sprintf("%.2f", value / ufl) : "")
}
BEGIN {
  line("N", "figure", "quillstat", "floor", "ratio", "uring floor", "ratio")
  print "|---:|---|---:|---:|---:|---:|---:|"
}
NF > 0 {
  n = get("n"); gsub(/_/, " ", n)
  fl = get("ilv_floor_p50_us") / 1000; fc = get("ilv_floor_cpu_mean_us") / 1000
  sfl = get("floor_us") / 1000; frss = get("floor_rss_kib") / 1024
  p50 = get("lat_p50_us") / 1000; p99 = get("lat_p99_us") / 1000
  ul = get("uring_us") / 1000; uc = get("uring_cpu_us") / 1000
  row(n, "scrape latency p50, 1 client", p50, fl, "ms", "%.3f", ul)
  line(n, "  median of paired ratios", "", "", sprintf("%.2f", get("ilv_ratio_p50")))
  line(n, "  p50 minus floor", sprintf("%+.3f ms", p50 - fl), "", "")
  row(n, "scrape latency p99, 1 client", p99, fl, "ms", "%.3f", ul)
  row(n, "server CPU per scrape, 1 client", get("cpu_per_scrape_us") / 1000, fc, "ms", "%.3f", uc)
  row(n, "server CPU per scrape, " clients " clients", get("load_cpu_per_scrape_us") / 1000, fc, "ms", "%.3f", uc)
  row(n, "throughput, " clients " clients", get("rps"), cores * 1000 / sfl, "/s", "%.0f", ul > 0 ? cores * 1000 / ul : 0)
  row(n, "RSS idle", get("rss_idle_kib") / 1024, frss, "MiB", "%.1f")
  row(n, "RSS peak during load", get("rss_peak_load_kib") / 1024, frss, "MiB", "%.1f")
  row(n, "RSS right after load", get("rss_load_kib") / 1024, frss, "MiB", "%.1f")
  row(n, "RSS 3 s after load", get("rss_settled_kib") / 1024, frss, "MiB", "%.1f")
  row(n, "RSS peak of start-up", get("rss_start_peak_kib") / 1024, frss, "MiB", "%.1f")
  row(n, "RSS peak, " get("mem_clients") " clients", get("rss_clients_peak_kib") / 1024, frss, "MiB", "%.1f")
  row(n, "RSS 3 s after " get("mem_clients") " clients", get("rss_clients_settled_kib") / 1024, frss, "MiB", "%.1f")
  line(n, "threads idle / peak during load", get("threads_idle") " / " get("threads_peak_load"), "", "")
}' "$results"
echo
echo "floor: the same files read one after the other by a plain program (open, read to the end, close, parse)."
echo "Latency and CPU floors are measured by the load client itself, one floor pass just before each timed"
echo "scrape, so both meet the same machine (CPU: the mean per pass, beside the server's mean per scrape);"
echo "throughput floor = $cores cores / the floor program's median pass"
echo "(quill_floor, run before and after the exporter); memory floor = that program's peak RSS."
echo "uring floor: the same files batched through io_uring by quill_floor (256 per submission, open into a"
echo "direct descriptor, read, close, linked; median pass, the lower of before and after; CPU of the whole"
echo "process, the kernel's workers included). N = rK: the real files under /proc/sys and /sys, K of them;"
echo "\"plain\": the exporter with QUILLSTAT_NO_IO_URING=1; \"before\": QUILL_BENCH_BEFORE's binary. Threads: the"
echo "server's, the kernel's io_uring workers included."
