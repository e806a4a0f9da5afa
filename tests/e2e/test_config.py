"""The service configuration file: address, port, metrics path, the log
section, the scrape settings, and what a missing or broken file gives.

A file that cannot be used leaves the service on its compiled defaults, which
listen on 127.0.0.1:8080 and log to /var/log/exporter.log. Those runs happen in
private mount and network namespaces, with a temporary directory mounted over
/var/log, so nothing on the host is touched; without namespaces they are
skipped."""
import os
import signal
import unittest

import harness
from harness import (Exporter, VERSION_LINE, isolated_prefix, log_entries, namespace_available,
                     ns_request, wait_for)

SERVICE = harness.SERVICE_DEBUG

DEFAULT_PORT = 8080


class OnDefaults:
    """Runs the service with the given --config content in namespaces; the
    default log file is <tmp>/varlog/exporter.log."""

    def __init__(self, test, config_text, config_args=None, write_config=True):
        if not namespace_available():
            test.skipTest("needs private mount and network namespaces (root, unshare)")
        self.e = Exporter(config_text, start=False, collector_config="",
                          args=config_args if config_args is not None else ["--config", "{dir}/quillstat.yaml"])
        if not write_config:
            os.remove(self.e.config_path)
        self.varlog = self.e.path("varlog")
        os.makedirs(self.varlog)
        self.e.prefix = isolated_prefix(self.varlog)
        self.e.start()
        test.addCleanup(self.e.close)
        serving = wait_for(lambda: self.e.proc.poll() is not None or ns_request(self.e.proc.pid, DEFAULT_PORT) == 200,
                           timeout=15, interval=0.1)
        test.assertTrue(serving and self.e.proc.poll() is None, "service not serving on its default port")
        self.e.wait_signals()
        # The service answers on the compiled default port.
        test.assertEqual(ns_request(self.e.proc.pid, DEFAULT_PORT, "/healthz"), 200)
        test.assertEqual(self.e.stop(signal.SIGTERM), 0)

    @property
    def stderr_lines(self):
        return self.e.stderr.decode().splitlines(True)

    def log(self):
        with open(os.path.join(self.varlog, "exporter.log")) as f:
            return log_entries(f.read())


class FromTheFile(unittest.TestCase):
    def test_address_port_and_metrics_path_are_used(self):
        with Exporter(SERVICE + "metricsPath: /m\n") as e:
            e.wait_ready()
            self.assertEqual(e.get("/m").status, 200)
            # /metrics is no route now: the landing page handler answers 404.
            self.assertEqual(e.get("/metrics").status, 404)
            self.assertEqual(e.stop(), 0)
            self.assertIn(("Listening and serving quillstat on [http://127.0.0.1:%d]\n" % e.port).encode(),
                          e.stdout)
            self.assertIn(("INFO", "Server is running on 127.0.0.1:%d" % e.port), log_entries(e.log()))

    def test_a_byte_order_mark_and_an_unknown_directive_are_no_content(self):
        # Both files begin with the mark; the second key at column 0 is read.
        collector = "\ufeff%FOO bar\n---\nentities:\n  - {file: {dir}/v, name: v}\npath_as_label_enabled: false\n"
        with Exporter("\ufeff" + SERVICE + "metricsPath: /m\n", collector_config=collector, files={"v": "7\n"}) as e:
            e.wait_ready()
            r = e.get("/m")
            self.assertEqual(r.status, 200)
            self.assertIn("quill_v 7", r.text.splitlines())
            self.assertEqual(e.stop(), 0)

    def test_unknown_keys_and_a_second_document_are_ignored(self):
        text = SERVICE.replace("log:\n", "log:\n  colour: red\n") + "colour: red\n---\nport: 1\naddress: 10.9.9.9\n"
        with Exporter(text) as e:
            e.wait_ready()
            self.assertEqual(e.stop(), 0)
            err = e.stderr.decode()
            self.assertNotIn("level=error", err)
            self.assertIn('level=info msg="CommonConfig file loaded"', err)
            msgs = [m for _, m in log_entries(e.log())]
            self.assertFalse([m for m in msgs if "config" in m.lower()], msgs)

    def test_scrape_uri_from_the_file_and_the_override(self):
        text = SERVICE + "scrape_uri: http://a.example/x\ninsecure: yes\n"
        override = ("INFO", "Using command-line parameters to override configuration parameters")
        with Exporter(text) as e:
            e.wait_ready()
            self.assertEqual(e.stop(), 0)
            self.assertNotIn(override, log_entries(e.log()))
            self.assertNotIn("level=error", e.stderr.decode())
        with Exporter(text, args=["--config", "{dir}/quillstat.yaml", "-s", "https://b.example/y"]) as e:
            e.wait_ready()
            self.assertEqual(e.stop(), 0)
            entries = log_entries(e.log())
            self.assertIn(override, entries)
            self.assertFalse([m for lvl, m in entries if lvl == "ERROR"], entries)
        # An invalid option value is emptied by the check: no override.
        with Exporter(text, args=["--config", "{dir}/quillstat.yaml", "-s", "ftp://b.example/y"]) as e:
            e.wait_ready()
            self.assertEqual(e.stop(), 0)
            self.assertNotIn(override, log_entries(e.log()))

    def test_fractional_port_is_truncated_and_durations_as_text_or_number(self):
        for age in ["168h", "604800000000000", "7h30m"]:
            with self.subTest(max_age=age):
                text = "address: 127.0.0.1\nport: {port}.9\nlog:\n  log_path: {log}\n  max_age: %s\n" % age
                with Exporter(text) as e:
                    e.wait_ready()
                    self.assertEqual(e.get("/healthz").status, 200)
                    self.assertEqual(e.stop(), 0)
                    self.assertNotIn("level=error", e.stderr.decode())
                    self.assertFalse(os.path.exists(e.log_path + ".1"))

    def test_type_error_in_a_scrape_key(self):
        with Exporter(SERVICE + "insecure: maybe\n") as e:
            e.wait_ready()  # on the file's port and log path: the service keys were read
            self.assertEqual(e.stop(), 0)
            self.assertNotIn("level=error", e.stderr.decode())
            entries = log_entries(e.log())
            i = [n for n, (lvl, m) in enumerate(entries) if m.startswith("Failed to unpack config: ")]
            self.assertEqual(len(i), 1, entries)
            self.assertEqual(entries[i[0]][0], "ERROR")
            self.assertEqual(entries[i[0] + 1], ("INFO", "Use default config"))

    def test_null_log_section_ends_in_log_setup(self):
        with Exporter("address: 127.0.0.1\nport: {port}\nlog:\n") as e:
            self.assertEqual(e.wait(), 1)
            lines = e.stderr.decode().splitlines(True)
            self.assertEqual(lines[0], VERSION_LINE)
            self.assertEqual(lines[1:3], ['level=info msg="Loaded config file from: %s"\n' % e.config_path,
                                          'level=info msg="CommonConfig file loaded"\n'])
            self.assertRegex(lines[3], r'^level=error msg="Parsing log size failed: .+"\n$')
            reason = lines[3][len('level=error msg="Parsing log size failed: '):-2]
            self.assertEqual(lines[4:6], ['level=error msg="SetUp error: %s"\n' % reason] * 2)
            self.assertEqual(len(lines), 7, lines)
            self.assertEqual(e.stdout, b"")  # the HTTP side was never built
            self.assertEqual(os.listdir(e.dir), ["quillstat.yaml"])


class NotWellFormed(unittest.TestCase):
    def test_collector_file_with_a_quote_never_closed_is_fatal(self):
        collector = 'entities:\n  - file: "/srv/one\n    name: one\n  - file: /srv/two\n    name: two\n'
        with Exporter(SERVICE, collector_config=collector) as e:
            self.assertEqual(e.wait(), 1)
            lines = e.stderr.decode().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
            self.assertEqual(lines[0][20:], "can't parse yaml config: yaml: line 6: found unexpected end of stream")


class Extensions(unittest.TestCase):
    def test_a_well_formed_section_is_accepted(self):
        text = SERVICE + "extensions:\n  status_metrics: false\n  scrape_timeout_margin: 0.25\n"
        with Exporter(text) as e:
            e.wait_ready()
            self.assertEqual(e.get("/metrics").status, 200)
            self.assertEqual(e.stop(), 0)
            self.assertNotIn("extensions", e.stderr.decode())

    def test_a_bad_key_or_value_ends_the_start(self):
        cases = [
            ("extensions:\n  colour: blue\n", "line 8: unknown key extensions.colour"),
            ("extensions:\n  status_metrics: maybe\n",
             "line 8: cannot unmarshal !!str `maybe` into bool (key extensions.status_metrics)"),
        ]
        for section, problem in cases:
            with self.subTest(problem=problem):
                with Exporter(SERVICE + section) as e:
                    self.assertEqual(e.wait(), 1)
                    last = e.stderr.decode().splitlines()[-1]
                    self.assertRegex(last, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
                    self.assertEqual(last[20:], "invalid extensions section in config file %s: %s"
                                     % (e.config_path, problem))
                    self.assertEqual(e.stdout, b"")


class OnCompiledDefaults(unittest.TestCase):
    def test_missing_config_file(self):
        run = OnDefaults(self, "", write_config=False)
        path = run.e.config_path
        lines = run.stderr_lines
        self.assertEqual(lines, [
            VERSION_LINE,
            'level=error msg="Failed to read config file: open %s: no such file or directory"\n' % path,
            'level=info msg="Use default config"\n'])
        entries = run.log()
        i = entries.index(("ERROR", "%s file not found" % path))
        self.assertEqual(entries[i + 1], ("DEBUG", "Use default config"))
        self.assertIn(("INFO", "Server is running on 127.0.0.1:8080"), entries)
        self.assertFalse([m for _, m in entries if m.startswith("Failed to unpack config")], entries)

    def test_short_form_with_equals_keeps_the_sign(self):
        run = OnDefaults(self, SERVICE, config_args=["-c={dir}/quillstat.yaml"])
        path = "=" + run.e.config_path
        self.assertEqual(run.stderr_lines[1],
                         'level=error msg="Failed to read config file: open %s: no such file or directory"\n' % path)
        self.assertIn(("ERROR", "%s file not found" % path), run.log())

    def test_empty_file(self):
        run = OnDefaults(self, "")
        self.assertEqual(run.stderr_lines, [
            VERSION_LINE,
            'level=info msg="Loaded config file from: %s"\n' % run.e.config_path,
            'level=info msg="CommonConfig file loaded"\n'])
        entries = run.log()
        i = entries.index(("ERROR", "Failed to unpack config: EOF"))
        self.assertEqual(entries[i + 1], ("INFO", "Use default config"))

    def test_type_error_in_port(self):
        run = OnDefaults(self, 'port: "9100"\nlog:\n  log_path: {dir}/mine.log\nscrape_uri: http://x/\n')
        lines = run.stderr_lines
        self.assertEqual(lines[0], VERSION_LINE)
        self.assertRegex(lines[1], r'^level=error msg="Failed to parse config file: .+"\n$')
        self.assertEqual(lines[2:], ['level=info msg="Use default config"\n'])
        # The whole service configuration fell back: the default log path, not mine.log.
        self.assertFalse(os.path.exists(run.e.path("mine.log")))
        entries = run.log()
        self.assertIn(("INFO", "Server is running on 127.0.0.1:8080"), entries)
        # The scrape settings were still read.
        self.assertFalse([m for _, m in entries if "config" in m.lower()], entries)

    def test_age_that_is_no_duration(self):
        run = OnDefaults(self, "port: 9100\nlog:\n  log_path: {dir}/mine.log\n  max_age: 7d\n")
        self.assertRegex(run.stderr_lines[1], r'^level=error msg="Failed to parse config file: .+"\n$')
        self.assertFalse(os.path.exists(run.e.path("mine.log")))
        self.assertIn(("INFO", "Server is running on 127.0.0.1:8080"), run.log())

    def test_metrics_path_with_a_quote_never_closed(self):
        run = OnDefaults(self, 'port: 9100\nmetricsPath: "/custom\n')
        self.assertEqual(run.stderr_lines[1:], [
            'level=error msg="Failed to parse config file: yaml: line 3: found unexpected end of stream"\n',
            'level=info msg="Use default config"\n'])

    def test_syntax_error(self):
        run = OnDefaults(self, "port: [1, 2\nlog: {level: info\n")
        lines = run.stderr_lines
        self.assertRegex(lines[1], r'^level=error msg="Failed to parse config file: .+"\n$')
        self.assertEqual(lines[2:], ['level=info msg="Use default config"\n'])
        entries = run.log()
        i = [n for n, (_, m) in enumerate(entries) if m.startswith("Failed to unpack config: ")]
        self.assertEqual(len(i), 1, entries)
        self.assertEqual(entries[i[0]][0], "ERROR")
        self.assertEqual(entries[i[0] + 1], ("INFO", "Use default config"))


if __name__ == "__main__":
    harness.main()
