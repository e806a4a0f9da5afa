"""The command line: help at two widths, hidden outputs, error lines, the
fatal start without a collector configuration and the scrape-option check."""
import os
import re
import subprocess
import tempfile
import unittest

import harness
from harness import Exporter, VERSION_LINE, log_entries, run_once

# The help at full width, kept once for these and the unit tests.
HELP = harness.testdata("help.txt")

SERVICE = harness.SERVICE_DEBUG


def unwrap(help_text):
    """Joins each option's help continuation lines back onto its row."""
    rows = []
    for line in help_text.split("\n"):
        # The configuration-path row ends in two blanks; its help starts the next line.
        if line.startswith(" " * 32) and rows and not rows[-1].endswith("  "):
            rows[-1] = rows[-1] + " " + line[32:]
        else:
            rows.append(line)
    return "\n".join(rows)


class Help(unittest.TestCase):
    def test_help_at_full_width_on_stderr(self):
        for flag in ["--help", "-h"]:
            with self.subTest(flag=flag):
                status, out, err = run_once([flag], env={"COLUMNS": "120"})
                self.assertEqual(status, 0)
                self.assertEqual(out, b"")
                # The entry routine's version line comes first, then the help in one piece.
                self.assertEqual(err.decode(), VERSION_LINE + HELP)

    def test_help_long_on_stdout(self):
        status, out, err = run_once(["--help-long"], env={"COLUMNS": "120"})
        self.assertEqual(status, 0)
        self.assertEqual(out.decode(), HELP)
        self.assertEqual(err.decode(), VERSION_LINE)

    def test_help_without_columns_and_not_a_terminal_is_80_wide(self):
        status, _, err = run_once(["--help"])
        self.assertEqual(status, 0)
        text = err.decode()[len(VERSION_LINE):]
        self.assertTrue(all(len(line) <= 80 for line in text.split("\n")
                            if not line.startswith("  -c, --config=")), text)
        self.assertEqual(unwrap(text), HELP)

    def test_help_wraps_at_width_60(self):
        status, _, err = run_once(["--help"], env={"COLUMNS": "60"})
        self.assertEqual(status, 0)
        err = err.decode()
        self.assertTrue(err.startswith(VERSION_LINE), err)
        text = err[len(VERSION_LINE):]
        lines = text.split("\n")
        self.assertEqual(lines[:3], ["usage: quillstat [<flags>]", "", "Flags:"])
        self.assertEqual(lines[-2:], ["", ""])
        continuation = 0
        for line in lines[3:-2]:
            if line.startswith("  -c, --config="):
                self.assertEqual(line, '  -c, --config="/etc/talvo-exporter/quillstat.yaml"  ')
                continue
            self.assertTrue(line.startswith("  "), line)
            self.assertLessEqual(len(line), 60, line)
            help_part = line[32:]
            self.assertTrue(help_part and not help_part.startswith(" "), repr(line))
            self.assertLessEqual(len(help_part), 28, line)
            if line.startswith(" " * 32):
                continuation += 1
            else:
                # A row: the first column padded to 28, then two blanks.
                self.assertRegex(line, r"^  [- ][-a-z ,]{3}-.{23}  \S")
        # The help and insecure texts need two more lines each.
        self.assertGreaterEqual(continuation, 3 + 1)
        self.assertEqual(unwrap(text), HELP)

    def test_value_error_is_not_reported_with_help(self):
        status, out, err = run_once(["--rate_limit_size=x", "--help"], env={"COLUMNS": "120"})
        self.assertEqual((status, out), (0, b""))
        self.assertEqual(err.decode(), VERSION_LINE + HELP)

    def test_man_page_renders_and_lists_the_options(self):
        status, out, err = run_once(["--help-man"])
        self.assertEqual(status, 0)
        self.assertEqual(err.decode(), VERSION_LINE)
        page = out.decode()
        self.assertRegex(page, r'(?m)^\.TH "?quillstat"? "?1"?')
        for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"]:
            self.assertRegex(page, r'(?m)^\.SH "?%s"?$' % section)
        with tempfile.TemporaryDirectory(prefix="quill-e2e-") as d:
            path = os.path.join(d, "quillstat.1")
            with open(path, "wb") as f:
                f.write(out)
            env = dict(os.environ, MANWIDTH="200", MAN_KEEP_FORMATTING="", LC_ALL="C")
            env.pop("MANPAGER", None)
            try:
                p = subprocess.run(["man", "-l", path], capture_output=True, env=env, timeout=30)
            except FileNotFoundError:
                self.skipTest("man is not installed")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, b"")
        # Strip any overstrike formatting.
        shown = re.sub(r".\x08", "", p.stdout.decode("utf-8", "replace"))
        for text in ["quillstat [<flags>]", "-h, --help", "-s, --scrape_uri=SCRAPE_URI", "--insecure",
                     '-c, --config="/etc/talvo-exporter/quillstat.yaml"', "--rate_limit_interval=1s",
                     "--rate_limit_size=100", "--use_ratelimit", "Configuration file", "use rate limit",
                     "Ignore server certificate if using https, Default: false."]:
            self.assertIn(text, shown)
        self.assertNotIn("--help-long\n", shown)
        self.assertNotIn("--completion-bash", shown)

    def test_completion_outputs(self):
        status, out, _ = run_once(["--completion-bash", "--sc"])
        self.assertEqual(status, 0)
        self.assertEqual(out, b"--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n"
                              b"--rate_limit_size\n--use_ratelimit")
        status, out, _ = run_once(["--completion-bash", "--config"])
        self.assertEqual((status, out), (0, b""))
        status, out, _ = run_once(["--completion-script-bash"])
        self.assertEqual(status, 0)
        self.assertIn(b"_quillstat_bash_autocomplete", out)
        self.assertIn(b"--completion-bash", out)
        status, out, _ = run_once(["--completion-script-zsh"])
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith(b"#compdef quillstat"), out[:40])


class Errors(unittest.TestCase):
    CASES = [
        (["foo"], "unexpected foo"),
        (["--bogus", "--help"], "unknown long flag '--bogus'"),
        (["--help", "--bogus"], "unknown long flag '--bogus'"),
        (["--bogus=1"], "unknown long flag '--bogus'"),
        (["--no-config"], "unknown long flag '--no-config'"),
        (["-x"], "unknown short flag '-x'"),
        (["--config"], "expected argument for flag '--config'"),
        (["-c"], "expected argument for flag '-c'"),
        (["--config", "--insecure"], "expected argument for flag '--config'"),
        (["--config", "a", "--config", "b"], "flag 'config' cannot be repeated"),
        (["--insecure", "--no-insecure"], "flag 'insecure' cannot be repeated"),
        (["--use_ratelimit", "--use_ratelimit"], "flag 'use_ratelimit' cannot be repeated"),
        (["--insecure=true"], "unexpected true"),
        (["--insecure=false"], "unexpected false"),
        (["--rate_limit_interval=90"], 'time: missing unit in duration "90"'),
        (["--rate_limit_interval=abc"], 'time: invalid duration "abc"'),
        (["--rate_limit_interval=5d"], 'time: unknown unit "d" in duration "5d"'),
        (["@/nonexistent-quill-args"],
         'failed to open arguments file "/nonexistent-quill-args": '
         'open /nonexistent-quill-args: no such file or directory'),
        (["--", "x"], "unexpected x"),
    ]

    def test_failure_table(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                status, out, err = run_once(args)
                self.assertEqual(status, 1)
                self.assertEqual(out, b"")
                # Only the entry routine's version line precedes the one error line.
                self.assertEqual(err.decode(), VERSION_LINE + "quillstat: error: %s, try --help\n" % message)

    def test_bad_integer_names_the_text(self):
        status, out, err = run_once(["--rate_limit_size=abc"])
        self.assertEqual((status, out), (1, b""))
        lines = err.decode().splitlines(True)
        self.assertEqual(lines[0], VERSION_LINE)
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[1], r'^quillstat: error: .*"abc".*invalid syntax, try --help\n$')

    def test_program_name_is_the_last_path_element(self):
        with tempfile.TemporaryDirectory(prefix="quill-e2e-") as d:
            link = os.path.join(d, "other-name")
            os.symlink(harness.BIN, link)
            cfg = os.path.join(d, "c.yaml")
            open(cfg, "w").close()
            env = dict(os.environ, QUILLSTAT_COLLECTOR_CONFIG=cfg)
            p = subprocess.run([link, "foo"], capture_output=True, env=env, timeout=15)
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.decode().endswith("other-name: error: unexpected foo, try --help\n"), p.stderr)


class CollectorConfigMissing(unittest.TestCase):
    def test_fatal_line_even_for_help(self):
        with tempfile.TemporaryDirectory(prefix="quill-e2e-") as d:
            missing = os.path.join(d, "nope", "collector.yaml")
            for args in [["--help"], [], ["foo"]]:
                with self.subTest(args=args):
                    env = dict(os.environ, QUILLSTAT_COLLECTOR_CONFIG=missing)
                    p = subprocess.run([harness.BIN] + args, capture_output=True, env=env, timeout=15, cwd=d)
                    self.assertEqual(p.returncode, 1)
                    self.assertEqual(p.stdout, b"")
                    self.assertRegex(p.stderr.decode(),
                                     r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d can't read yaml config: open %s: "
                                     r"no such file or directory\n$" % re.escape(missing))


class ScrapeOptions(unittest.TestCase):
    def run_with(self, args, config=SERVICE):
        e = Exporter(config, args=["--config", "{dir}/quillstat.yaml"] + args)
        try:
            e.wait_ready()
            self.assertEqual(e.stop(), 0)
            return e.stderr.decode(), log_entries(e.log())
        finally:
            e.close()

    def test_unsupported_scheme_is_warned_and_dropped(self):
        err, entries = self.run_with(["-s", "ftp://host/x"])
        lines = err.splitlines(True)
        self.assertEqual(lines[0], VERSION_LINE)
        self.assertEqual(lines[1:3], ['level=warning msg="Invalid scrape uri: unsupported scheme: ftp"\n',
                                      'level=warning msg="Use default scrape uri: "\n'])
        # Logged during the parse, before the configuration file is read.
        self.assertTrue(lines[3].startswith('level=info msg="Loaded config file from: '), lines)
        msgs = [m for _, m in entries]
        self.assertNotIn("Using command-line parameters to override configuration parameters", msgs)

    def test_unparsable_uri_is_warned(self):
        err, _ = self.run_with(["--scrape_uri=not a uri"])
        lines = err.splitlines()
        self.assertRegex(lines[1], r'^level=warning msg="Invalid scrape uri: invalid URI format: .*not a uri.*"$')
        self.assertEqual(lines[2], 'level=warning msg="Use default scrape uri: "')

    def test_valid_uri_overrides_and_insecure_warns(self):
        err, entries = self.run_with(["-sHTTP://host/x", "--insecure"])
        lines = err.splitlines()
        self.assertEqual(lines[1],
                         'level=warning msg="Insecure mode enabled, this is not recommended for production use."')
        self.assertNotIn("Invalid scrape uri", err)
        self.assertIn(("INFO", "Using command-line parameters to override configuration parameters"), entries)

    def test_empty_uri_logs_nothing(self):
        err, entries = self.run_with(["--scrape_uri="])
        self.assertNotIn("level=warning", err)
        self.assertNotIn("Using command-line parameters to override configuration parameters",
                         [m for _, m in entries])

    def test_bare_path_has_no_scheme(self):
        err, _ = self.run_with(["--scrape_uri=/just/a/path"])
        lines = err.splitlines()
        self.assertEqual(lines[1:3], ['level=warning msg="Invalid scrape uri: unsupported scheme: "',
                                      'level=warning msg="Use default scrape uri: "'])

    def test_asterisk_is_no_uri(self):
        err, _ = self.run_with(["--scrape_uri=*"])
        lines = err.splitlines()
        self.assertEqual(lines[1:3], ['level=warning msg="Invalid scrape uri: invalid URI format: '
                                      'parse \\"*\\": invalid URI for request"',
                                      'level=warning msg="Use default scrape uri: "'])

    def test_arguments_file(self):
        with Exporter(SERVICE, args=["@{dir}/args"], start=False) as e:
            # Comment lines are skipped and a carriage return before a line end is dropped.
            e.write("args", "# the service's options\r\n--config\r\n%s\n--use_ratelimit\n" % e.config_path)
            e.start()
            e.wait_ready()
            self.assertEqual(e.stop(), 0)
            self.assertIn('level=info msg="Loaded config file from: %s"' % e.config_path, e.stderr.decode())
            self.assertIn(("INFO", "ratelimit middleware init"), log_entries(e.log()))

    def test_config_path_forms(self):
        for form in [["-c{dir}/quillstat.yaml"], ["-c", "{dir}/quillstat.yaml"],
                     ["--config={dir}/quillstat.yaml"]]:
            with self.subTest(form=form):
                with Exporter(SERVICE, args=form) as e:
                    e.wait_ready()
                    self.assertEqual(e.stop(), 0)
                    self.assertIn('level=info msg="Loaded config file from: %s"' % e.config_path,
                                  e.stderr.decode())


if __name__ == "__main__":
    harness.main()
