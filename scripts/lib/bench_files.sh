# Sourced by the scripts that run the exporter on made-up files (the
# benchmark, the instruction count, the serving order): bench_files DIR N
# PORT writes N files under DIR/files, each one decimal number, their list
# DIR/files.txt, and DIR/quillstat.yaml watching them (one label each, the
# path as a label, logging at warn to DIR/quillstat.log) with the service on
# 127.0.0.1:PORT.
bench_files() {
  local dir=$1 n=$2 port=$3
  mkdir -p "$dir/files"
  awk -v n="$n" -v dir="$dir" -v port="$port" 'BEGIN {
    cfg = dir "/quillstat.yaml"
    lst = dir "/files.txt"
    print "address: 127.0.0.1\nport: " port "\nmetricsPath: /metrics" > cfg
    print "log:\n  level: warn\n  log_path: " dir "/quillstat.log\npath_as_label_enabled: true\nentities:" > cfg
    for (i = 0; i < n; i++) {
      f = dir "/files/f" i
      printf "%d.%03d\n", (i * 7919) % 100000, i % 1000 > f
      close(f)
      print f > lst
      print "  - file: " f "\n    name: bench_" i "\n    help: Bench file " i ".\n    labels:\n      source: bench" > cfg
    }
  }'
}

# A free loopback port.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
