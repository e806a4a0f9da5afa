"""A scrape that survives bad series (extensions: drop_bad_series): what
would answer 500 answers 200 without the series that cause it, logs each
with the gather's own message, and counts them with the status metrics."""
import re
import signal
import unittest

import harness
from harness import Exporter
from test_exposition import PB
from test_status_metrics import samples

COLLECTOR = """
entities:
  - file: {dir}/a
    name: dup
    help: First of its name.
    labels: {z: "1"}
  - file: {dir}/b
    name: dup
    help: First of its name.
    labels: {z: "1"}
  - file: {dir}/c
    name: dup
    help: Another help.
    labels: {z: "2"}
  - file: {dir}/d
    name: x.y
    help: Dotted.
  - file: {dir}/e
    name: x_y
    help: Written as the dotted one.
  - file: {dir}/f
    name: fine
    help: Fine.
  - file: {dir}/g
    name: fine
    help: Fine.
    type: counter
    labels: {k: "x"}
"""
FILES = {"a": "1", "b": "2", "c": "3", "d": "4", "e": "5", "f": "6", "g": "7"}
EXPECTED = ("# HELP quill_dup First of its name.\n# TYPE quill_dup gauge\nquill_dup{z=\"1\"} 1\n"
            "# HELP quill_fine Fine.\n# TYPE quill_fine gauge\nquill_fine 6\n"
            "# HELP quill_x_y Dotted.\n# TYPE quill_x_y gauge\nquill_x_y 4\n")
LEFT_OUT = "Series left out of the scrape: "


def reasons(e, since=0):
    """The messages of the left-out lines logged after the first since entries."""
    return [m[len(LEFT_OUT):] for lvl, m in harness.log_entries(e.log())[since:]
            if lvl == "ERROR" and m.startswith(LEFT_OUT)]


def service(extensions):
    return harness.service("debug", "extensions:\n" + extensions)


class DropBadSeries(unittest.TestCase):
    def gather_messages(self):
        """The messages of the 500 the same configuration answers without the key."""
        with Exporter(harness.service("debug"), collector_config=COLLECTOR, files=FILES) as e:
            e.wait_ready()
            r = e.get("/metrics")
            self.assertEqual(r.status, 500)
            head = "An error has occurred while serving metrics:\n\n4 error(s) occurred:\n* "
            self.assertTrue(r.text.startswith(head), r.text)
            return r.text[len(head):-1].split("\n* ")

    def test_the_rest_is_served_and_each_left_out_is_logged(self):
        messages = self.gather_messages()
        with Exporter(service("  drop_bad_series: true\n"), collector_config=COLLECTOR, files=FILES) as e:
            e.wait_ready()
            for scrape in range(2):
                start = len(harness.log_entries(e.log()))
                r = e.get("/metrics")
                self.assertEqual(r.status, 200, r.text)
                self.assertEqual(r.text, EXPECTED)
                # Every scrape logs what it left out, in the gather's words.
                self.assertEqual(reasons(e, start), messages)
            # Without a bad series nothing is left out, and nothing logged.
            e.write("b", "not a number")
            e.write("c", "not a number")
            e.write("e", "not a number")
            e.write("g", "not a number")
            start = len(harness.log_entries(e.log()))
            self.assertEqual(e.get("/metrics").status, 200)
            self.assertEqual(reasons(e, start), [])

    def test_names_are_judged_as_the_scheme_writes_them(self):
        with Exporter(service("  drop_bad_series: true\n"), collector_config=COLLECTOR, files=FILES) as e:
            e.wait_ready()
            # Kept apart in UTF-8, the dotted names are both served.
            r = e.get("/metrics", headers={"Accept": "text/plain;version=1.0.0;escaping=allow-utf-8"})
            self.assertEqual(r.status, 200, r.text)
            self.assertIn('{"quill_x.y"} 4\n', r.text)
            self.assertIn("quill_x_y 5\n", r.text)
            r = e.get("/metrics", headers={"Accept": PB + "compact-text"})
            self.assertEqual(r.status, 200, r.text)
            names = [re.match(r'^name: "([^"]+)"', line).group(1) for line in r.text.splitlines()]
            self.assertEqual(names, ["quill_dup", "quill_fine", "quill_x_y"])
            self.assertIn('name: "quill_x_y" help: "Dotted."', r.text)

    def test_status_metrics_count_what_was_left_out(self):
        extensions = "  drop_bad_series: true\n  status_metrics: true\n"
        with Exporter(service(extensions), collector_config=COLLECTOR, files=FILES) as e:
            e.wait_ready()
            r = e.get("/metrics")
            self.assertEqual(r.status, 200, r.text)
            self.assertIn("# HELP quillstat_dropped_series ", r.text)
            self.assertEqual(samples(r.text)[("quillstat_dropped_series", ())], "4")
            e.write("b", "not a number")
            self.assertEqual(samples(e.get("/metrics").text)[("quillstat_dropped_series", ())], "3")
        # Without the key, status metrics have no such row.
        fine = "\nentities:\n  - file: {dir}/f\n    name: fine\n    help: Fine.\n"
        with Exporter(service("  status_metrics: true\n"), collector_config=fine, files=FILES) as e:
            e.wait_ready()
            self.assertNotIn("quillstat_dropped_series", e.get("/metrics").text)

    def test_on_change_logs_a_reason_when_it_appears(self):
        extensions = "  drop_bad_series: true\n  log_read_errors: on_change\n"
        messages = self.gather_messages()
        with Exporter(service(extensions), collector_config=COLLECTOR, files=FILES) as e:
            e.wait_ready()
            self.assertEqual(e.get("/metrics").status, 200)
            self.assertEqual(reasons(e), messages)
            start = len(harness.log_entries(e.log()))
            self.assertEqual(e.get("/metrics").status, 200)
            self.assertEqual(reasons(e, start), [])
            # Gone for a scrape and back: logged again.
            e.write("b", "not a number")
            self.assertEqual(e.get("/metrics").status, 200)
            e.write("b", "2")
            start = len(harness.log_entries(e.log()))
            self.assertEqual(e.get("/metrics").status, 200)
            self.assertEqual(reasons(e, start), messages[:1])

    def test_a_reload_takes_a_configuration_with_bad_series(self):
        fine = "\nentities:\n  - file: {dir}/f\n    name: fine\n    help: Fine.\n"
        for drop, taken in [(True, EXPECTED), (False, "# HELP quill_fine Fine.\n# TYPE quill_fine gauge\nquill_fine 6\n")]:
            with self.subTest(drop_bad_series=drop):
                extensions = "  drop_bad_series: %s\n  reload_on_sighup: true\n" % ("true" if drop else "false")
                with Exporter(service(extensions), collector_config=fine, files=FILES) as e:
                    e.wait_ready()
                    e.wait_signals()
                    with open(e.collector_path, "w") as f:
                        f.write(COLLECTOR.replace("{dir}", e.dir))
                    e.send_signal(signal.SIGHUP)
                    self.assertTrue(harness.wait_for(lambda: "Reloaded collector configuration" in e.log() or
                                                     "Reloading collector configuration" in e.log()), e.log())
                    r = e.get("/metrics")
                    self.assertEqual(r.status, 200, r.text)
                    self.assertEqual(r.text, taken)

    def test_a_wrong_type_is_refused(self):
        with Exporter(service("  drop_bad_series: maybe\n"), collector_config=COLLECTOR, files=FILES) as e:
            self.assertEqual(e.wait(), 1)
            self.assertIn(b"extensions.drop_bad_series", e.stderr)


if __name__ == "__main__":
    harness.main()
