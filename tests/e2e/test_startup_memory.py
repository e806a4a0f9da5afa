"""Start-up memory with a large configuration: one file holds the service
settings, an extensions section and 10,000 entities, and four readers take
it at start (the entities, the service settings, the scrape settings, the
extensions). The peak of resident memory up to the moment the service
answers stays far below what it was when each reader built the whole file
(over 30 MiB); the bound is half as much again as what the service takes.
Nothing is timed: the peak is read once the service is ready."""
import unittest

import harness
from harness import Exporter
from test_tls_memory import sanitized

ENTITIES = 10000
MIB = 1024 * 1024
# The service peaks at some 14 MiB with this file; building the whole file
# for every reader took over 30.
START_PEAK_BOUND = 24 * MIB


def peak(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for %d" % pid)


def config():
    # The benchmark's shape: one label per entity and the path as a label.
    lines = ["address: 127.0.0.1", "port: {port}", "metricsPath: /metrics",
             "log:", "  level: warn", "  log_path: {log}", "path_as_label_enabled: true",
             "extensions:", "  status_metrics: false", "entities:"]
    for i in range(ENTITIES):
        lines += ["  - file: {dir}/files/f%d" % i, "    name: bench_%d" % i, "    help: Bench file %d." % i,
                  "    labels:", "      source: bench"]
    return "\n".join(lines) + "\n"


@unittest.skipIf(sanitized(), "a sanitizer's allocator keeps freed memory for itself")
class StartupMemory(unittest.TestCase):
    def test_a_large_file_is_read_within_bound(self):
        files = {"files/f%d" % i: "%d\n" % i for i in range(ENTITIES)}
        with Exporter(config(), files=files) as e:
            e.wait_ready(timeout=60.0)
            self.assertLess(peak(e.proc.pid), START_PEAK_BOUND)
            # Every entity is served.
            reply = e.get()
            self.assertEqual(reply.status, 200)
            self.assertEqual(reply.body.count(b"# TYPE quill_bench_"), ENTITIES)


if __name__ == "__main__":
    harness.main()
