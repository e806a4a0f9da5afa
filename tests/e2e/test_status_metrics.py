"""Status metrics (extensions: status_metrics): what the exporter found on
each scrape, as families of its own after the gauges, in every format; and,
without the switch, the very bytes the exporter always wrote."""
import os
import re
import threading
import time
import unittest

import harness
from harness import Exporter
from test_exposition import PB, split_delimited

SERVICE = harness.service("warn", """%s
entities:
  - file: {dir}/good
    name: good
    help: A file that reads.
    labels: {zone: "a", site: "lab \\"1\\""}
  - file: {dir}/missing
    name: missing
    help: A file that is not there.
  - file: {dir}/bad
    name: bad.value
    help: A file that holds no number.
    labels: {zone: "b"}
""")

ON = "extensions:\n  status_metrics: true"
FILES = {"good": "41.5\n", "bad": "forty-two"}


def samples(text):
    """{(name, ((label, value), ...)): value} of a text exposition."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r'^([^{ ]+)(?:\{(.*)\})? (\S+)$', line)
        assert m, line
        labels = tuple(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        out[(m.group(1), labels)] = m.group(3)
    return out


class StatusMetricsOn(unittest.TestCase):
    def expected_rows(self, d):
        return {
            ("quillstat_file_up", (("file", d + "/bad"), ("name", "bad.value"))): "0",
            ("quillstat_file_up", (("file", d + "/good"), ("name", "good"))): "1",
            ("quillstat_file_up", (("file", d + "/missing"), ("name", "missing"))): "0",
            ("quillstat_scrape_files", (("result", "failed"),)): "2",
            ("quillstat_scrape_files", (("result", "ok"),)): "1",
        }

    def test_text(self):
        with Exporter(SERVICE % ON, files=FILES, collector_config=None) as e:
            e.wait_ready()
            before = time.monotonic()
            r = e.get("/metrics")
            elapsed = time.monotonic() - before
            self.assertEqual(r.status, 200, r.text)
            got = samples(r.text)
            for key, value in self.expected_rows(e.dir).items():
                self.assertEqual(got.get(key), value, key)
            # The gauge still comes first and is what it was.
            self.assertTrue(r.text.startswith('# HELP quill_good A file that reads.\n# TYPE quill_good gauge\n'
                                              'quill_good{site="lab \\"1\\"",zone="a"} 41.5\n'), r.text)
            # Modification times where the file could be opened.
            mtimes = {k[1]: float(v) for k, v in got.items() if k[0] == "quillstat_file_modified_seconds"}
            self.assertEqual(set(mtimes), {(("file", e.dir + "/good"), ("name", "good")),
                                           (("file", e.dir + "/bad"), ("name", "bad.value"))})
            self.assertAlmostEqual(mtimes[(("file", e.dir + "/good"), ("name", "good"))],
                                   os.stat(e.path("good")).st_mtime, delta=0.001)
            # The reads took no longer than the whole request (the held read
            # below gives the lower bound).
            duration = float(got[("quillstat_scrape_duration_seconds", ())])
            self.assertTrue(0 <= duration <= elapsed, (duration, elapsed))
            build = [k for k in got if k[0] == "quillstat_build_info"]
            self.assertEqual(len(build), 1)
            labels = dict(build[0][1])
            self.assertEqual(labels["version"], harness.VERSION)
            self.assertRegex(labels["compiler"], r"^(gcc|clang) \d+\.\d+\.\d+$")
            self.assertTrue(labels["revision"])
            self.assertEqual(got[build[0]], "1")
            # Every family has operator help; the status families follow the gauges.
            names = re.findall(r"^# HELP (\S+) (.+)$", r.text, re.M)
            self.assertEqual([n for n, _ in names],
                             ["quill_good", "quillstat_build_info", "quillstat_file_modified_seconds",
                              "quillstat_file_up", "quillstat_scrape_duration_seconds", "quillstat_scrape_files"])
            # A file that becomes readable is up on the next scrape.
            e.write("missing", "3")
            got = samples(e.get("/metrics").text)
            self.assertEqual(got[("quillstat_file_up", (("file", e.dir + "/missing"), ("name", "missing")))], "1")
            self.assertEqual(got[("quill_missing", ())], "3")

    def test_protobuf(self):
        with Exporter(SERVICE % ON, files=FILES, collector_config=None) as e:
            e.wait_ready()
            r = e.get("/metrics", headers={"Accept": PB + "compact-text"})
            self.assertEqual(r.status, 200, r.text)
            self.assertEqual(r.header("Content-Type"), PB + "compact-text; escaping=underscores")
            families = {}
            for line in r.text.splitlines():
                name = re.match(r'^name: "([^"]+)"', line).group(1)
                families[name] = line
            self.assertEqual(sorted(families), ["quill_good", "quillstat_build_info", "quillstat_file_modified_seconds",
                                                "quillstat_file_up", "quillstat_scrape_duration_seconds",
                                                "quillstat_scrape_files"])
            up = families["quillstat_file_up"]
            for path, name, value in [("bad", "bad.value", 0), ("good", "good", 1), ("missing", "missing", 0)]:
                self.assertIn('metric { label { name: "file" value: "%s/%s" } label { name: "name" value: "%s" } '
                              'gauge { value: %d } }' % (e.dir, path, name, value), up)
            self.assertIn('label { name: "result" value: "failed" } gauge { value: 2 }',
                          families["quillstat_scrape_files"])
            # The delimited form carries the same families.
            d = e.get("/metrics", headers={"Accept": PB + "delimited"})
            self.assertEqual(d.status, 200)
            self.assertEqual(len(split_delimited(d.body)), 6)
            self.assertIn(b"quillstat_file_up", d.body)

    def test_the_scrape_duration_covers_a_read_held_on_a_pipe(self):
        # A scrape with a deadline waits for a pipe whose writer (the test)
        # is silent, until the test writes.
        service = harness.service("warn", "extensions:\n  status_metrics: true\n  honor_scrape_timeout: true\n"
                                  + harness.entities(harness.entity("pipe")))
        e = Exporter(service, collector_config=None, start=False)
        self.addCleanup(e.close)
        pipe = e.path("pipe")
        os.mkfifo(pipe)
        writer = os.open(pipe, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(lambda: writer is None or os.close(writer))
        e.start()
        e.wait_ready()
        replies = []
        before = time.monotonic()
        scrape = threading.Thread(target=lambda: replies.append(
            e.get(headers={"X-Prometheus-Scrape-Timeout-Seconds": "300"}, timeout=60)))
        scrape.start()
        self.assertTrue(harness.wait_for(lambda: harness.open_in(e.proc.pid, pipe)))
        held = time.monotonic()
        # Held until the clock has moved on since the read was seen waiting.
        harness.wait_for(lambda: time.monotonic() > held, interval=0.001)
        os.write(writer, b"7\n")
        held_for = time.monotonic() - held
        os.close(writer)
        writer = None
        scrape.join()
        elapsed = time.monotonic() - before
        self.assertEqual(replies[0].status, 200, replies[0].text)
        got = samples(replies[0].text)
        self.assertEqual(got[("quill_pipe", ())], "7")
        duration = float(got[("quillstat_scrape_duration_seconds", ())])
        self.assertGreater(duration, 0)
        self.assertTrue(held_for <= duration <= elapsed, (held_for, duration, elapsed))

    def test_all_gauges_failing_still_answer_200(self):
        with Exporter(SERVICE % ON, files={"bad": "x"}, collector_config=None) as e:
            e.wait_ready()
            r = e.get("/metrics")
            self.assertEqual(r.status, 200, r.text)
            got = samples(r.text)
            self.assertFalse([k for k in got if k[0].startswith("quill_")])
            ups = {k[1][1][1]: v for k, v in got.items() if k[0] == "quillstat_file_up"}
            self.assertEqual(ups, {"good": "0", "missing": "0", "bad.value": "0"})

    def test_names_pass_the_same_checks(self):
        # Two entities of one name and file (other labels) share one row.
        service = SERVICE.replace("    name: bad.value\n    help: A file that holds no number.",
                                  "    name: good\n    help: A file that reads.").replace("{dir}/bad", "{dir}/good")
        with Exporter(service % ON, files=FILES, collector_config=None) as e:
            e.wait_ready()
            r = e.get("/metrics")
            self.assertEqual(r.status, 200, r.text)
            got = samples(r.text)
            self.assertEqual(got[("quillstat_file_up", (("file", e.dir + "/good"), ("name", "good")))], "1")
            self.assertEqual(got[("quillstat_scrape_files", (("result", "ok"),))], "2")


class StatusMetricsOff(unittest.TestCase):
    def test_reply_is_byte_for_byte_as_before(self):
        golden = harness.testdata("status_metrics_off.txt", "rb")
        for extensions in ["", "extensions:\n  status_metrics: false"]:
            with self.subTest(extensions=extensions):
                with Exporter(SERVICE % extensions, files=FILES, collector_config=None) as e:
                    e.wait_ready()
                    r = e.get("/metrics")
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8; "
                                                               "escaping=underscores")
                    self.assertEqual(r.body, golden)


if __name__ == "__main__":
    harness.main()
