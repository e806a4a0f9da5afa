"""Optional files (entity key optional) and read errors logged when they
change (extensions: log_read_errors: on_change): what a scrape publishes
and what the log says, scrape after scrape."""
import json
import signal
import unittest

import harness
from harness import Exporter
from test_status_metrics import samples

COLLECTOR = """
entities:
  - file: {dir}/gone
    name: gone
    help: An optional file that is not there.
    optional: true
  - file: {dir}/plain/x
    name: under_a_file
    help: An optional file below a regular file.
    optional: true
  - file: {dir}/bad
    name: bad
    help: An optional file that is there and holds no number.
    optional: true
  - file: {dir}/dir
    name: dir
    help: An optional path that is a directory.
    optional: true
  - file: {dir}/missing
    name: missing
    help: A file that is not there, not optional.
  - file: {dir}/good
    name: good
    help: A file that reads.
"""
FILES = {"plain": "1", "bad": "many", "good": "4", "dir/keep": "0"}


def entries(e, since=0):
    """(level, message) of the log entries after the first since."""
    return harness.log_entries(e.log())[since:]


def above_debug(entries):
    return [(lvl, m) for lvl, m in entries if lvl != "DEBUG"]


class OptionalFiles(unittest.TestCase):
    def test_an_absent_optional_file_is_no_error(self):
        service = harness.service("debug", "extensions:\n  status_metrics: true\n  status_page: true\n")
        with Exporter(service, collector_config=COLLECTOR, files=FILES) as e:
            e.wait_ready()
            start = len(entries(e))
            r = e.get("/metrics")
            self.assertEqual(r.status, 200, r.text)
            got = samples(r.text)
            d = e.dir
            names = {k[0] for k in got}
            self.assertIn("quill_good", names)
            for name in ["quill_gone", "quill_under_a_file", "quill_bad", "quill_dir", "quill_missing"]:
                self.assertNotIn(name, names)
            # Rows only for the files that are there or not optional.
            rows = sorted(dict(k[1])["name"] for k in got if k[0] == "quillstat_file_up")
            self.assertEqual(rows, ["bad", "dir", "good", "missing"])
            self.assertEqual(got[("quillstat_scrape_files", (("result", "failed"),))], "3")
            logged = entries(e, start)
            self.assertEqual(above_debug(logged), [
                ("ERROR", "Error reading %s/bad: invalid numeric value: many" % d),
                ("ERROR", "Error reading %s/dir: read %s/dir: is a directory" % (d, d)),
                ("ERROR", "Error reading %s/missing: open %s/missing: no such file or directory" % (d, d)),
            ])
            debug = [m for lvl, m in logged if lvl == "DEBUG" and m.startswith("Optional file left out: ")]
            self.assertEqual(debug, [
                "Optional file left out: open %s/gone: no such file or directory" % d,
                "Optional file left out: open %s/plain/x: not a directory" % d,
            ])
            # Nor a row on the status page.
            page = json.loads(e.get("/status.json").text)
            self.assertEqual(sorted(row["name"] for row in page), ["quill_bad", "quill_dir", "quill_good",
                                                                  "quill_missing"])
            # The file that appears is read like any other.
            e.write("gone", "9\n")
            self.assertEqual(samples(e.get("/metrics").text)[("quill_gone", ())], "9")

    def test_a_wrong_value_is_refused_at_load(self):
        collector = "entities:\n  - file: {dir}/a\n    name: a\n    optional: sometimes\n"
        with Exporter(harness.service("debug"), collector_config=collector) as e:
            self.assertEqual(e.wait(), 1)
            self.assertIn(b"optional", e.stderr)


ON_CHANGE = harness.service("debug", "extensions:\n  log_read_errors: on_change\n")
ONE = """
entities:
  - file: {dir}/a
    name: a
    help: A file that comes and goes.
  - file: {dir}/b
    name: b
    help: A file that stays missing.
"""


class LogReadErrorsOnChange(unittest.TestCase):
    def scrape_log(self, e):
        """Scrapes once; the entries above debug that scrape logged."""
        start = len(entries(e))
        self.assertEqual(e.get("/metrics").status, 200)
        return above_debug(entries(e, start))

    def test_logged_when_it_appears_changes_and_ends(self):
        with Exporter(ON_CHANGE, collector_config=ONE) as e:
            e.wait_ready()
            d = e.dir
            missing_a = ("ERROR", "Error reading %s/a: open %s/a: no such file or directory" % (d, d))
            missing_b = ("ERROR", "Error reading %s/b: open %s/b: no such file or directory" % (d, d))
            self.assertEqual(self.scrape_log(e), [missing_a, missing_b])
            self.assertEqual(self.scrape_log(e), [])
            e.write("a", "x")
            self.assertEqual(self.scrape_log(e), [("ERROR", "Error reading %s/a: invalid numeric value: x" % d)])
            self.assertEqual(self.scrape_log(e), [])
            e.write("a", "5")
            self.assertEqual(self.scrape_log(e), [("INFO", "Reading %s/a again" % d)])
            self.assertEqual(self.scrape_log(e), [])
            # It can fail again, and is logged again.
            e.write("a", "y")
            self.assertEqual(self.scrape_log(e), [("ERROR", "Error reading %s/a: invalid numeric value: y" % d)])

    def test_a_reload_keeps_what_was_logged(self):
        service = harness.service("debug", "extensions:\n  log_read_errors: on_change\n  reload_on_sighup: true\n")
        with Exporter(service, collector_config=ONE, files={"a": "1"}) as e:
            e.wait_ready()
            e.wait_signals()
            d = e.dir
            self.assertEqual(self.scrape_log(e),
                             [("ERROR", "Error reading %s/b: open %s/b: no such file or directory" % (d, d))])
            e.send_signal(signal.SIGHUP)
            self.assertTrue(harness.wait_for(lambda: "Reloaded collector configuration" in e.log()), e.log())
            self.assertEqual(self.scrape_log(e), [])

    def test_every_scrape_is_the_default(self):
        for extensions in ["", "extensions:\n  log_read_errors: every_scrape\n"]:
            with self.subTest(extensions=extensions):
                with Exporter(harness.service("debug", extensions), collector_config=ONE, files={"a": "1"}) as e:
                    e.wait_ready()
                    d = e.dir
                    line = ("ERROR", "Error reading %s/b: open %s/b: no such file or directory" % (d, d))
                    self.assertEqual(self.scrape_log(e), [line])
                    self.assertEqual(self.scrape_log(e), [line])

    def test_a_wrong_value_is_refused(self):
        for value in ["sometimes", "true", "~"]:
            with self.subTest(value=value):
                service = harness.service("debug", "extensions:\n  log_read_errors: %s\n" % value)
                with Exporter(service, collector_config=ONE) as e:
                    self.assertEqual(e.wait(), 1)
                    self.assertIn(b"extensions.log_read_errors", e.stderr)


if __name__ == "__main__":
    harness.main()
