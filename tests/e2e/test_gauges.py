"""Watched files become gauges: exact exposition bytes and log lines."""
import os
import threading
import unittest

import harness
from harness import Exporter

SERVICE = harness.SERVICE_DEBUG

COLLECTOR = """
entities:
  - file: {dir}/a
    name: alpha
    help: Alpha help.
    labels:
      zone: eu
      app: x
  - file: {dir}/b
    name: beta
  - file: {dir}/missing
    name: gone
  - file: {dir}/bad
    name: bad
  - file: {dir}/c
    name:
  - file: {dir}/d
    name: delta
    labels:
      __x: "1"
  - file: {dir}/e
    name: my-metric
    help: "back\\\\slash\\nnewline"
  - file: {dir}/f
    name: alpha
    help: Alpha help.
    labels:
      zone: us
      app: x
      quote: 'say "hi"'
"""

FILES = {"a": "3.5\n", "b": "\t1000000\r\n", "bad": "12 kB\n", "c": "1", "d": "2", "e": "nan", "f": "-0"}

EXPECTED = (
    "# HELP quill_alpha Alpha help.\n"
    "# TYPE quill_alpha gauge\n"
    'quill_alpha{app="x",zone="eu"} 3.5\n'
    'quill_alpha{app="x",quote="say \\"hi\\"",zone="us"} 0\n'
    "# HELP quill_beta \n"
    "# TYPE quill_beta gauge\n"
    "quill_beta 1e+06\n"
    "# HELP quill_my_metric back\\\\slash\\nnewline\n"
    "# TYPE quill_my_metric gauge\n"
    "quill_my_metric NaN\n"
)


def rings_of(pid):
    """How many io_uring instances process pid holds open."""
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:[io_uring]":
                n += 1
        except OSError:
            pass
    return n


class Gauges(unittest.TestCase):
    def test_batched_reads_are_off_exactly_when_asked(self):
        # A thread that reads in batches keeps its ring open from its first
        # batch on; the ordinary reader never makes one. This module runs a
        # second time with QUILLSTAT_NO_IO_URING=1.
        with Exporter(SERVICE, collector_config=COLLECTOR, files=FILES) as e:
            e.wait_ready()
            for _ in range(3):
                self.assertEqual(e.get().text, EXPECTED)
            rings = rings_of(e.proc.pid)
            refused = "Reading watched files one at a time: io_uring: " in e.log()
            if os.environ.get("QUILLSTAT_NO_IO_URING") == "1":
                self.assertEqual(rings, 0)
                self.assertFalse(refused, e.log())
            elif not refused:
                # Where the kernel refuses rings, the log said so.
                self.assertGreater(rings, 0, e.log())

    def test_exposition_bytes_and_log_lines(self):
        with Exporter(SERVICE, collector_config=COLLECTOR, files=FILES) as e:
            e.wait_ready()
            r = e.get("/metrics")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.text, EXPECTED)
            e.stop()
            d = e.dir
            errors = [m for lvl, m in harness.log_entries(e.log()) if lvl == "ERROR"]
            self.assertEqual(errors, [
                "Error reading %s/missing: open %s/missing: no such file or directory" % (d, d),
                "Error reading %s/bad: invalid numeric value: 12 kB" % d,
                'Create metric failed: "" is not a valid metric name',
                'Create metric failed: "__x" is not a valid label name for metric "quill_delta"',
            ])

    def test_changed_file_shows_on_next_scrape_and_parallel_scrapes_see_all(self):
        with Exporter(SERVICE, collector_config=COLLECTOR, files=FILES) as e:
            e.wait_ready()
            self.assertIn("quill_beta 1e+06\n", e.get().text)
            e.write("b", "0.5")
            self.assertIn("quill_beta 0.5\n", e.get().text)
            results = []

            def scrape():
                results.append(e.get().text)
            threads = [threading.Thread(target=scrape) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(len(results), 8)
            for body in results:
                self.assertEqual(body, EXPECTED.replace("quill_beta 1e+06", "quill_beta 0.5"))

    def test_duplicate_series_fail_the_whole_scrape(self):
        collector = """
path_as_label_enabled: true
entities:
  - file: {dir}/a
    name: dup
    labels: {k: v}
  - file: {dir}/a
    name: dup
    labels: {k: v}
  - file: {dir}/b
    name: fine
"""
        with Exporter(SERVICE, collector_config=collector, files={"a": "1", "b": "2"}) as e:
            e.wait_ready()
            r = e.get()
            self.assertEqual(r.status, 500)
            self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
            self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
            self.assertTrue(r.text.startswith("An error has occurred while serving metrics:\n\n"), r.text)
            self.assertIn('collected metric "quill_dup" {', r.text)
            self.assertTrue(r.text.endswith("was collected before with the same name and label values\n"), r.text)
            # When one file stops parsing the scrape succeeds again.
            e.write("a", "oops")
            r = e.get()
            self.assertEqual(r.status, 200, r.text)
            self.assertIn('quill_fine{file_path="%s/b"} 2\n' % e.dir, r.text)

    def test_help_mismatch_fails_the_scrape(self):
        collector = """
entities:
  - {file: "{dir}/a", name: same, help: one, labels: {n: "1"}}
  - {file: "{dir}/a", name: same, help: two, labels: {n: "2"}}
"""
        with Exporter(SERVICE, collector_config=collector, files={"a": "1"}) as e:
            e.wait_ready()
            r = e.get()
            self.assertEqual(r.status, 500)
            self.assertIn('has help "two" but should have "one"', r.text)

    def test_no_entities_gives_an_empty_exposition(self):
        with Exporter(SERVICE, collector_config="log: {level: info}\n") as e:
            e.wait_ready()
            r = e.get()
            self.assertEqual((r.status, r.body), (200, b""))


if __name__ == "__main__":
    harness.main()
