#!/usr/bin/env bash
# Sets everything up, builds, and runs the exporter in the foreground on the
# demo configuration: http://127.0.0.1:8080/metrics. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quillstat
mkdir -p build/demo
# A watched file that the demo writes itself.
echo 42 > build/demo/answer
export QUILLSTAT_COLLECTOR_CONFIG="$PWD/demo/quillstat.yaml"
exec build/quillstat --config demo/quillstat.yaml
