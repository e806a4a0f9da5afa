"""Reload of the collector configuration on SIGHUP (extensions.reload_on_sighup)."""
import signal
import time
import unittest

import harness
from harness import Exporter

BASE = harness.service("info")

RELOAD = BASE + """
extensions:
  reload_on_sighup: true
  status_metrics: true
"""


def entities(*names):
    return harness.entities(*map(harness.entity, names))


def series(text):
    """{name: value} of the exposition's sample lines."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


class Reload(unittest.TestCase):
    def test_sighup_swaps_a_good_configuration_and_keeps_it_through_a_broken_one(self):
        with Exporter(RELOAD, collector_config=entities("first"), files={"first": "1\n", "second": "2\n"}) as e:
            e.wait_ready()
            before = series(e.get().text)
            self.assertEqual(before["quill_first"], 1.0)
            self.assertEqual(before["quillstat_config_last_reload_successful"], 1.0)
            started = before["quillstat_config_last_reload_success_timestamp_seconds"]
            self.assertGreater(started, 0)

            with open(e.collector_path, "w") as f:
                f.write(entities("second").replace("{dir}", e.dir))
            # The time stamp is the wall-clock time of the reload itself:
            # after the signal was sent, before the reply that shows it.
            sent = time.time()
            self.assertGreater(sent, started)
            e.send_signal(signal.SIGHUP)
            now = harness.wait_for(lambda: (lambda s: s if "quill_second" in s else None)(series(e.get().text)))
            seen = time.time()
            self.assertIsNotNone(now, "the new configuration was not swapped in")
            self.assertNotIn("quill_first", now)
            self.assertEqual(now["quill_second"], 2.0)
            self.assertEqual(now["quillstat_config_last_reload_successful"], 1.0)
            good = now["quillstat_config_last_reload_success_timestamp_seconds"]
            self.assertGreater(good, started)
            self.assertTrue(sent <= good <= seen, (sent, good, seen))

            with open(e.collector_path, "w") as f:
                f.write("entities: [\n")
            e.send_signal(signal.SIGHUP)
            broken = harness.wait_for(lambda: (lambda s: s if s.get("quillstat_config_last_reload_successful") == 0
                                               else None)(series(e.get().text)))
            self.assertIsNotNone(broken, "the failed reload was not reported")
            self.assertEqual(broken["quill_second"], 2.0)  # the last good one stays in service
            self.assertEqual(broken["quillstat_config_last_reload_success_timestamp_seconds"], good)

            # The next good one moves the time stamp forward again.
            with open(e.collector_path, "w") as f:
                f.write(entities("first").replace("{dir}", e.dir))
            sent = time.time()
            e.send_signal(signal.SIGHUP)
            again = harness.wait_for(lambda: (lambda s: s if "quill_first" in s else None)(series(e.get().text)))
            seen = time.time()
            self.assertIsNotNone(again, "the configuration after the broken one was not swapped in")
            self.assertEqual(again["quillstat_config_last_reload_successful"], 1.0)
            latest = again["quillstat_config_last_reload_success_timestamp_seconds"]
            self.assertGreater(latest, good)
            self.assertTrue(sent <= latest <= seen, (sent, latest, seen))
            log = [m for _, m in harness.log_entries(e.log())]
            self.assertIn("Reloaded collector configuration from %s (1 entity)" % e.collector_path, log)
            failed = [m for lv, m in harness.log_entries(e.log())
                      if lv == "ERROR" and m.startswith("Reloading collector configuration from %s failed"
                                                        % e.collector_path)]
            self.assertEqual(len(failed), 1, log)
            self.assertIn("can't parse yaml config: ", failed[0])
            self.assertEqual(e.stop(signal.SIGTERM), 0)

    def test_a_configuration_the_checker_calls_wrong_is_refused(self):
        # Two entities of one name would fail every scrape; so would two
        # matches of a pattern that give one series.
        two = entities("first", "second")
        cases = [
            ("one name twice", entities("second", "second"),
             "line 4: entities[1] \"second\" gives the same series as entities[0] \"second\" (line 2): "
             "quill_second"),
            ("a pattern's matches alike", "entities:\n  - glob: '{dir}/sub/*/v*'\n    glob_labels: ['', x]\n    name: g\n"
             "    help: G\n",
             "line 2: entities[0] \"g\" ({dir}/sub/b/v1) gives the same series as entities[0] \"g\" "
             "({dir}/sub/a/v1) (line 2): quill_g{x=\"1\"}"),
        ]
        for what, bad, problem in cases:
            with self.subTest(what), Exporter(RELOAD, collector_config=entities("first"),
                                              files={"first": "1\n", "second": "2\n", "sub/a/v1": "3\n",
                                                     "sub/b/v1": "4\n"}) as e:
                e.wait_ready()
                with open(e.collector_path, "w") as f:
                    f.write(bad.replace("{dir}", e.dir))
                e.send_signal(signal.SIGHUP)
                refused = harness.wait_for(lambda: (lambda s: s if s.get("quillstat_config_last_reload_successful")
                                                    == 0 else None)(series(e.get().text)))
                self.assertIsNotNone(refused, "the refused reload was not reported")
                # The last good configuration stays in service, and scrapes
                # still succeed.
                r = e.get()
                self.assertEqual(r.status, 200)
                now = series(r.text)
                self.assertEqual(now["quill_first"], 1.0)
                self.assertEqual([n for n in now if not n.startswith("quillstat_")], ["quill_first"])
                failed = [m for lv, m in harness.log_entries(e.log()) if lv == "ERROR"]
                self.assertEqual(failed, ["Reloading collector configuration from %s failed, the last good one stays "
                                          "in service: %s" % (e.collector_path, problem.replace("{dir}", e.dir))])
                self.assertNotIn("Reloaded", e.log())

                with open(e.collector_path, "w") as f:
                    f.write(two.replace("{dir}", e.dir))
                e.send_signal(signal.SIGHUP)
                good = harness.wait_for(lambda: (lambda s: s if "quill_second" in s else None)(series(e.get().text)))
                self.assertIsNotNone(good, "the good configuration was not swapped in")
                self.assertEqual(good["quillstat_config_last_reload_successful"], 1.0)
                self.assertEqual((good["quill_first"], good["quill_second"]), (1.0, 2.0))
                # The line follows the swap.
                reloaded = "Reloaded collector configuration from %s (2 entities)" % e.collector_path
                self.assertTrue(harness.wait_for(lambda: reloaded in [m for _, m in harness.log_entries(e.log())]),
                                e.log())
                self.assertEqual(e.stop(signal.SIGTERM), 0)

    def test_without_status_metrics_no_status_series(self):
        with Exporter(BASE + "extensions:\n  reload_on_sighup: true\n", collector_config=entities("first"),
                      files={"first": "1\n"}) as e:
            e.wait_ready()
            self.assertEqual(list(series(e.get().text)), ["quill_first"])
            e.send_signal(signal.SIGHUP)
            self.assertTrue(harness.wait_for(lambda: "Reloaded collector configuration from %s" % e.collector_path
                                             in e.log()))
            self.assertEqual(e.stop(signal.SIGTERM), 0)

    def test_without_the_key_sighup_keeps_its_default_effect(self):
        with Exporter(BASE, collector_config=entities("first"), files={"first": "1\n"}) as e:
            e.wait_ready()
            e.send_signal(signal.SIGHUP)
            self.assertEqual(e.wait(), -signal.SIGHUP)
            self.assertNotIn("Reloaded", e.log())


if __name__ == "__main__":
    harness.main()
