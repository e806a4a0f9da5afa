"""Process metrics (extensions: process_metrics): the families the client
libraries export about their process, read from /proc at every scrape, in
every format, accepted by promtool; off, the reply is what it was."""
import os
import re
import socket
import subprocess
import unittest

import harness
from harness import Exporter
from real_clients import PROMTOOL
from test_exposition import PB, split_delimited
from test_status_metrics import samples

SERVICE = harness.service("warn", """%s
entities:
  - file: {dir}/a
    name: a
    help: A file.
""")
ON = "extensions:\n  process_metrics: true"
FILES = {"a": "7\n"}

FAMILIES = {
    "process_cpu_seconds_total": ("counter", "Total user and system CPU time spent in seconds."),
    "process_max_fds": ("gauge", "Maximum number of open file descriptors."),
    "process_open_fds": ("gauge", "Number of open file descriptors."),
    "process_resident_memory_bytes": ("gauge", "Resident memory size in bytes."),
    "process_start_time_seconds": ("gauge", "Start time of the process since unix epoch in seconds."),
    "process_virtual_memory_bytes": ("gauge", "Virtual memory size in bytes."),
}


def start_time(pid):
    """The process's start in seconds since the epoch, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open("/proc/stat") as f:
        boot = next(int(l.split()[1]) for l in f if l.startswith("btime "))
    return boot + int(fields[22 - 3]) / os.sysconf("SC_CLK_TCK")


def max_fds(pid):
    with open("/proc/%d/limits" % pid) as f:
        line = next(l for l in f if l.startswith("Max open files"))
    return line[len("Max open files"):].split()[0]


class ProcessMetricsOn(unittest.TestCase):
    def test_text(self):
        with Exporter(SERVICE % ON, files=FILES, collector_config=None) as e:
            e.wait_ready()
            r = e.get("/metrics")
            self.assertEqual(r.status, 200, r.text)
            for name, (kind, help_text) in FAMILIES.items():
                self.assertIn("# HELP %s %s\n# TYPE %s %s\n" % (name, help_text, name, kind), r.text)
            got = {k[0]: float(v) for k, v in samples(r.text).items()}
            self.assertEqual(got["quill_a"], 7)
            self.assertGreaterEqual(got["process_cpu_seconds_total"], 0)
            self.assertGreater(got["process_open_fds"], 0)
            self.assertEqual(got["process_max_fds"], float(max_fds(e.proc.pid)))
            self.assertAlmostEqual(got["process_start_time_seconds"], start_time(e.proc.pid), delta=1)
            self.assertGreater(got["process_resident_memory_bytes"], 0)
            self.assertGreaterEqual(got["process_virtual_memory_bytes"], got["process_resident_memory_bytes"])
            p = subprocess.run([PROMTOOL, "check", "metrics"], input=r.body, capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())

    def test_read_at_every_scrape(self):
        # Connections the test holds open are descriptors of the exporter:
        # a later scrape counts them.
        with Exporter(SERVICE % ON, files=FILES, collector_config=None) as e:
            e.wait_ready()
            open_fds = lambda: float(samples(e.get("/metrics").text)[("process_open_fds", ())])
            first = open_fds()
            held = [socket.create_connection(("127.0.0.1", e.port)) for _ in range(3)]
            try:
                self.assertTrue(harness.wait_for(lambda: open_fds() >= first + 3), (first, open_fds()))
            finally:
                for s in held:
                    s.close()

    def test_protobuf(self):
        with Exporter(SERVICE % ON, files=FILES, collector_config=None) as e:
            e.wait_ready()
            r = e.get("/metrics", headers={"Accept": PB + "compact-text"})
            self.assertEqual(r.status, 200, r.text)
            families = {}
            for line in r.text.splitlines():
                families[re.match(r'^name: "([^"]+)"', line).group(1)] = line
            self.assertEqual(sorted(families), sorted(list(FAMILIES) + ["quill_a"]))
            for name, (kind, help_text) in FAMILIES.items():
                self.assertIn('name: "%s" help: "%s" type: %s metric { %s { value: ' %
                              (name, help_text, kind.upper(), kind), families[name])
            d = e.get("/metrics", headers={"Accept": PB + "delimited"})
            self.assertEqual(d.status, 200)
            self.assertEqual(len(split_delimited(d.body)), 7)


class ProcessMetricsOff(unittest.TestCase):
    def test_reply_is_as_without_the_key(self):
        replies = []
        for extensions in ["", "extensions:\n  process_metrics: false"]:
            with Exporter(SERVICE % extensions, files=FILES, collector_config=None) as e:
                e.wait_ready()
                r = e.get("/metrics")
                self.assertEqual(r.status, 200)
                replies.append(r.body)
        self.assertEqual(replies[0], b"# HELP quill_a A file.\n# TYPE quill_a gauge\nquill_a 7\n")
        self.assertEqual(replies[1], replies[0])

    def test_a_wrong_type_is_refused(self):
        with Exporter(SERVICE % "extensions:\n  process_metrics: maybe", files=FILES, collector_config=None) as e:
            self.assertEqual(e.wait(), 1)
            self.assertIn(b"extensions.process_metrics", e.stderr)


if __name__ == "__main__":
    harness.main()
