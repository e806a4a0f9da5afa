"""The service's own log: the console phase, the switch to the file, the line
layout, levels, and rotation of the file in a real run."""
import datetime
import os
import re
import signal
import stat
import subprocess
import time
import unittest

import harness
from harness import Exporter, VERSION_LINE, log_entries, service

LINE = re.compile(
    r"^\[(ERROR|WARNING|INFO|DEBUG)\] "
    r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)"
    r"  \[(/[^\]]+):(\d+)\]:  (.*)$")

COLLECTOR = harness.MISSING_FILE


def line_time(m):
    """Seconds since the epoch of a matched line's time stamp."""
    stamp, frac, zone = m.group(2), m.group(3), m.group(4)
    t = datetime.datetime.fromisoformat(stamp + ("+00:00" if zone == "Z" else zone))
    return t.timestamp() + (float("0" + frac) if frac else 0.0)


def run_and_stop(test, e, scrapes=1):
    e.wait_ready()
    for _ in range(scrapes):
        test.assertEqual(e.get("/metrics").status, 200)
    test.assertEqual(e.stop(signal.SIGTERM), 0)


class Layout(unittest.TestCase):
    def check_layout(self, tz, suffix_re, offset):
        with Exporter(service(), collector_config=COLLECTOR, env={"TZ": tz}) as e:
            before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
            run_and_stop(self, e)
            after = datetime.datetime.now(datetime.timezone.utc)
            text = e.log()
            self.assertTrue(text.endswith("\n"))
            lines = text.split("\n")[:-1]
            self.assertGreater(len(lines), 5)
            seen = {}
            for line in lines:
                m = LINE.match(line)
                self.assertIsNotNone(m, repr(line))
                level, stamp, frac, zone, path, lineno, msg = m.groups()
                self.assertRegex(zone, suffix_re)
                self.assertTrue(os.path.isabs(path), path)
                self.assertRegex(path, r"\.(cpp|cc|h)$")
                self.assertGreater(int(lineno), 0)
                t = datetime.datetime.fromisoformat(stamp + (zone if zone != "Z" else "+00:00"))
                self.assertEqual(t.utcoffset(), offset)
                self.assertTrue(before <= t <= after, (before, t, after))
                seen[msg] = (level, path, int(lineno))
            d = e.dir
            self.assertEqual(seen["Error reading %s/missing: open %s/missing: no such file or directory" % (d, d)][0],
                             "ERROR")
            self.assertEqual(seen["Shutting down server..."][0], "INFO")
            self.assertEqual(seen["Server is running on 127.0.0.1:%d" % e.port][0], "INFO")
            # Console-phase lines are not in the file.
            self.assertNotIn("quillstat version: " + harness.VERSION, text)
            self.assertNotIn("CommonConfig file loaded", text)

    def test_lines_in_utc(self):
        self.check_layout("UTC", r"^Z$", datetime.timedelta(0))

    def test_lines_in_a_zone_two_hours_east(self):
        self.check_layout("XST-2", r"^\+02:00$", datetime.timedelta(hours=2))

    def test_console_phase_before_the_switch(self):
        with Exporter(service()) as e:
            run_and_stop(self, e, scrapes=0)
            self.assertEqual(e.stderr.decode(), VERSION_LINE
                             + 'level=info msg="Loaded config file from: %s"\n' % e.config_path
                             + 'level=info msg="CommonConfig file loaded"\n')

    def test_restart_appends(self):
        with Exporter(service()) as e:
            run_and_stop(self, e, scrapes=0)
            first = e.log()
            e.start()
            run_and_stop(self, e, scrapes=0)
            second = e.log()
            self.assertTrue(second.startswith(first))
            self.assertEqual(second.count("Exit exporter server completed"), 2)


class Levels(unittest.TestCase):
    def test_warn_keeps_only_errors_and_warnings(self):
        with Exporter(service("warn"), collector_config=COLLECTOR) as e:
            run_and_stop(self, e, scrapes=3)
            entries = log_entries(e.log())
            self.assertEqual([lvl for lvl, _ in entries], ["ERROR"] * 3, entries)
            # The console echo is still written.
            self.assertTrue(e.stdout.endswith(b"Shutting down server..."))

    def test_warn_with_nothing_to_say_creates_no_file(self):
        with Exporter(service("warn")) as e:
            run_and_stop(self, e, scrapes=2)
            self.assertFalse(os.path.exists(e.log_path))
            self.assertTrue(e.stdout.endswith(b"Shutting down server..."))

    def test_unknown_level_texts_warn_twice(self):
        for text, shown in [("error", "error"), ("warning", "warning"), ("Trace", "trace"),
                            ('" info"', " info"), ('""', "")]:
            with self.subTest(level=text):
                with Exporter(service(text)) as e:
                    run_and_stop(self, e, scrapes=1)
                    lines = e.log().splitlines()
                    self.assertEqual(len(lines), 2, lines)
                    entries = log_entries("\n".join(lines))
                    self.assertEqual(entries, [
                        ("WARNING", "unknown log level: %s, use default level: warn" % shown),
                        ("WARNING", "support level is [debug,info,warn]")])
                    # Both come from the same place, one call after the other.
                    m1, m2 = LINE.match(lines[0]), LINE.match(lines[1])
                    self.assertEqual(m1.group(5), m2.group(5))
                    self.assertEqual(int(m2.group(6)), int(m1.group(6)) + 1)

    def test_level_text_is_lower_cased(self):
        with Exporter(service("INFO"), collector_config=COLLECTOR) as e:
            run_and_stop(self, e)
            levels = {lvl for lvl, _ in log_entries(e.log())}
            self.assertEqual(levels, {"INFO", "ERROR"})

    def test_default_debug_writes_every_level(self):
        with Exporter(service(), collector_config=COLLECTOR, args=["--config", "{dir}/quillstat.yaml",
                                                                  "--use_ratelimit"]) as e:
            run_and_stop(self, e)
            levels = {lvl for lvl, _ in log_entries(e.log())}
            self.assertEqual(levels, {"INFO", "ERROR", "DEBUG"})


class CopyToStandardError(unittest.TestCase):
    def test_on_every_file_line_also_goes_to_standard_error(self):
        with Exporter(service() + "extensions:\n  log_to_stderr: true\n", collector_config=COLLECTOR) as e:
            run_and_stop(self, e)
            file_lines = e.log().splitlines()
            self.assertGreater(len(file_lines), 5)
            copied = [l for l in e.stderr.decode().splitlines() if l.startswith("[")]
            self.assertEqual(copied, file_lines)
            # The console phase before the switch is as it was, and comes first.
            err = e.stderr.decode()
            self.assertTrue(err.startswith(VERSION_LINE), err)
            first = err.splitlines().index(copied[0])
            for line in err.splitlines()[1:first]:
                self.assertTrue(line.startswith("level="), line)

    def test_under_the_journal_each_copied_line_starts_with_its_priority(self):
        # Standard error is a file the test holds; JOURNAL_STREAM names its
        # device and inode (as the service manager does for its stream), or
        # names another file, or is absent. Only the first prefixes.
        priority = {b"ERROR": b"<3>", b"WARNING": b"<4>", b"INFO": b"<6>", b"DEBUG": b"<7>"}
        for case in ("this stream", "another file", "absent"):
            with self.subTest(case=case), \
                    Exporter(service() + "extensions:\n  log_to_stderr: true\n", collector_config=COLLECTOR,
                             start=False) as e:
                err_path = e.path("stderr")
                other = e.write("other", "")
                with open(err_path, "wb") as err:
                    st = os.fstat(err.fileno()) if case == "this stream" else os.stat(other)
                    if case != "absent":
                        e.env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
                    e.proc = subprocess.Popen(e.prefix + [harness.BIN] + e.args, stdout=subprocess.PIPE,
                                              stderr=err, env=e.env, cwd=e.cwd)
                    e.wait_ready()
                    self.assertEqual(e.get("/metrics").status, 200)
                    e.send_signal(signal.SIGTERM)
                    e.proc.communicate(timeout=15)
                    self.assertEqual(e.proc.returncode, 0)
                with open(err_path, "rb") as f:
                    lines = f.read().splitlines(keepends=True)
                with open(e.log_path, "rb") as f:
                    file_lines = f.read().splitlines(keepends=True)
                levels = [LINE.match(l.decode()).group(1).encode() for l in file_lines]
                self.assertIn(b"ERROR", levels)
                self.assertIn(b"INFO", levels)
                # The console phase comes first, unchanged.
                self.assertEqual(lines[0], VERSION_LINE.encode())
                console = [l for l in lines if l.startswith(b"level=")]
                self.assertEqual(lines[:len(console)], console)
                copied = lines[len(console):]
                if case == "this stream":
                    self.assertEqual(copied, [priority[lv] + l for lv, l in zip(levels, file_lines)])
                else:
                    self.assertEqual(copied, file_lines)

    def test_off_by_default_standard_error_holds_the_console_phase_only(self):
        for extra in ["", "extensions:\n  log_to_stderr: false\n"]:
            with self.subTest(extra=extra), Exporter(service() + extra, collector_config=COLLECTOR) as e:
                run_and_stop(self, e)
                self.assertGreater(len(e.log().splitlines()), 5)
                err = e.stderr.decode()
                self.assertTrue(err.startswith(VERSION_LINE), err)
                self.assertEqual([l for l in err.splitlines() if l.startswith("[")], [])
                for line in err.splitlines()[1:]:
                    self.assertTrue(line.startswith("level="), line)


class SizeErrors(unittest.TestCase):
    def test_unhandled_size_name(self):
        with Exporter(service(log_keys="  max_size: 10XB\n")) as e:
            self.assertEqual(e.wait(), 1)
            self.assertEqual(e.stderr.decode(), VERSION_LINE
                             + 'level=info msg="Loaded config file from: %s"\n' % e.config_path
                             + 'level=info msg="CommonConfig file loaded"\n'
                             + 'level=error msg="Parsing log size failed: unhandled size name: xb"\n'
                             + 'level=error msg="SetUp error: unhandled size name: xb"\n'
                             + 'level=error msg="SetUp error: unhandled size name: xb"\n'
                             # the process entry's line
                             + "unhandled size name: xb\n")
            self.assertEqual(e.stdout, b"")
            self.assertFalse(os.path.exists(e.log_path))

    def test_too_large(self):
        with Exporter(service(log_keys="  max_size: 20EB\n")) as e:
            self.assertEqual(e.wait(), 1)
            self.assertIn('level=error msg="Parsing log size failed: too large: 20EB"\n', e.stderr.decode())
            self.assertTrue(e.stderr.decode().endswith("\ntoo large: 20EB\n"))


class Files(unittest.TestCase):
    def test_rotation_keeps_four_copies(self):
        with Exporter(service(log_keys="  max_size: 200B\n"), collector_config=COLLECTOR) as e:
            run_and_stop(self, e, scrapes=25)
            names = sorted(os.listdir(e.dir))
            base = os.path.basename(e.log_path)
            logs = [n for n in names if n.startswith(base)]
            self.assertEqual(logs, [base] + [base + ".%d" % i for i in range(1, 5)])
            for i in range(1, 5):
                with open(e.log_path + ".%d" % i) as f:
                    text = f.read()
                lines = text.splitlines(True)
                for line in lines:
                    self.assertRegex(line.rstrip("\n"), LINE)
                # Rotated once past the limit: over 200 bytes, and at most 200 before its last entry.
                self.assertGreater(len(text.encode()), 200)
                self.assertLessEqual(len(text.encode()) - len(lines[-1].encode()), 200)
            live = e.log()
            self.assertTrue(live.endswith("  Exit exporter server completed\n"), live)
            # The newest copy holds the entries just before the live file's.
            first_live = line_time(LINE.match(live.splitlines()[0]))
            with open(e.log_path + ".1") as f:
                last_copy = line_time(LINE.match(f.read().splitlines()[-1]))
            self.assertLessEqual(last_copy, first_live)

    def test_size_zero_gives_one_entry_per_file(self):
        with Exporter(service(log_keys="  max_size: 0\n"), collector_config=COLLECTOR) as e:
            run_and_stop(self, e, scrapes=3)
            for suffix in ["", ".1", ".2", ".3", ".4"]:
                with open(e.log_path + suffix) as f:
                    self.assertEqual(len(f.read().splitlines()), 1, suffix)
            self.assertIn("Exit exporter server completed", e.log())

    def test_age_zero_rotates_every_entry(self):
        with Exporter(service(log_keys="  max_age: 1ns\n")) as e:
            run_and_stop(self, e, scrapes=0)
            for suffix in ["", ".1", ".2", ".3", ".4"]:
                with open(e.log_path + suffix) as f:
                    self.assertEqual(len(f.read().splitlines()), 1, suffix)
            self.assertFalse(os.path.exists(e.log_path + ".5"))

    def test_old_file_is_rotated_by_the_first_entry_after_a_restart(self):
        with Exporter(service(log_keys="  max_age: 1h\n"), files={"quillstat.log": "old line\n"}) as e:
            two_hours_ago = time.time() - 7200
            os.utime(e.log_path, (two_hours_ago, two_hours_ago))
            with open(e.path("quillstat.log.1"), "w") as f:
                f.write("older line\n")
            run_and_stop(self, e, scrapes=0)
            with open(e.log_path + ".1") as f:
                self.assertEqual(f.read(), "old line\n")
            with open(e.log_path + ".2") as f:
                self.assertEqual(f.read(), "older line\n")
            self.assertFalse(os.path.exists(e.log_path + ".3"))
            self.assertNotIn("old line", e.log())

    def test_young_file_is_appended_to(self):
        with Exporter(service(log_keys="  max_age: 1h\n  max_size: 1MB\n"),
                      files={"quillstat.log": "old line\n"}) as e:
            run_and_stop(self, e, scrapes=0)
            self.assertTrue(e.log().startswith("old line\n["))
            self.assertFalse(os.path.exists(e.log_path + ".1"))

    def test_missing_directory_is_created(self):
        with Exporter(service(log_path="{dir}/a/b/c/q.log")) as e:
            run_and_stop(self, e, scrapes=0)
            p = e.path("a/b/c/q.log")
            self.assertTrue(os.path.isfile(p))
            for sub in ["a", "a/b", "a/b/c"]:
                mode = stat.S_IMODE(os.stat(e.path(sub)).st_mode)
                self.assertEqual(mode & ~0o022, 0o755 & ~0o022, oct(mode))
            with open(p) as f:
                self.assertIn("Exit exporter server completed", f.read())

    def test_directory_that_cannot_be_made_fails_each_entry(self):
        with Exporter(service(level="warn", log_path="{dir}/plain/x.log"), collector_config=COLLECTOR,
                      files={"plain": "not a directory"}) as e:
            run_and_stop(self, e, scrapes=2)
            err = e.stderr.decode().splitlines()
            fails = [line for line in err if line.startswith("Failed to write to log, ")]
            # The status query of the live file fails for a reason other than its absence.
            self.assertEqual(fails, ["Failed to write to log, stat %s/plain/x.log: not a directory" % e.dir] * 2)


if __name__ == "__main__":
    harness.main()
