"""quillstat-check: the configuration checker, over a table of broken
configurations (one problem each, the line it prints) and a clean one."""
import os
import subprocess
import tempfile
import unittest

import harness

CHECK = os.path.join(os.path.dirname(harness.BIN), "quillstat-check")

SERVICE = "address: 127.0.0.1\nport: 9100\n"


def entity(name, file="{dir}/good", extra=""):
    return harness.entity(name, file, extra)


class Check(unittest.TestCase):
    def run_check(self, service, collector, args=()):
        with tempfile.TemporaryDirectory(prefix="quill-check-") as d:
            with open(os.path.join(d, "good"), "w") as f:
                f.write("42\n")
            with open(os.path.join(d, "words"), "w") as f:
                f.write("1 2.5 3\n")
            with open(os.path.join(d, "bad"), "w") as f:
                f.write("abc\n")
            svc = os.path.join(d, "svc.yaml")
            col = os.path.join(d, "col.yaml")
            with open(svc, "w") as f:
                f.write(service.replace("{dir}", d))
            with open(col, "w") as f:
                f.write(collector.replace("{dir}", d))
            env = dict(os.environ)
            env.pop("QUILLSTAT_COLLECTOR_CONFIG", None)
            p = subprocess.run([CHECK, "--config", svc] + list(args) + [col], capture_output=True, env=env,
                               timeout=30)
            out = p.stdout.decode().replace(d + "/", "")
            return p.returncode, out, p.stderr.decode()

    def test_clean_configuration(self):
        collector = ("entities:\n" + entity("a", extra="    help: A\n    labels: {zone: one}\n")
                     + entity("b") + "  - glob: /sys/*/x*\n    glob_labels: [dir, name]\n    name: g\n")
        status, out, err = self.run_check(SERVICE + "extensions:\n  status_metrics: true\n  status_page: true\n",
                                            collector)
        self.assertEqual((status, out, err), (0, "", ""))
        status, out, err = self.run_check(SERVICE, collector, ["--strict"])
        self.assertEqual((status, out, err), (0, "", ""))

    def test_one_problem_each(self):
        ok = "entities:\n" + entity("fine")
        cases = [
            # (service file, collector file, status, --strict status, expected line)
            (SERVICE + "metricsPath: \"/m\n", ok, 1, 1,
             "svc.yaml:4: error: found unexpected end of stream (the whole file falls back to its defaults)"),
            ("port: \"9100\"\n", ok, 1, 1,
             "svc.yaml:1: error: cannot unmarshal !!str `9100` into int64 (key port) "
             "(the whole file falls back to its defaults)"),
            (SERVICE + "insecure: maybe\n", ok, 1, 1,
             "svc.yaml:3: error: cannot unmarshal !!str `maybe` into bool (key insecure) "
             "(the scrape settings fall back to their defaults)"),
            ("address:\nport: 9100\n", ok, 0, 2,
             "svc.yaml:1: warning: address is empty: the service listens on all interfaces"),
            ("address: 127.0.0.1\nport: ~\n", ok, 0, 2,
             "svc.yaml:2: warning: port is 0 or null: the service listens on a random port"),
            (SERVICE + "log:\n  max_age: 3600\n", ok, 0, 2,
             "svc.yaml:4: warning: log.max_age 3600 is a bare number: a count of nanoseconds (3.6\u00b5s)"),
            (SERVICE + "extensions:\n  colour: red\n", ok, 1, 1,
             "svc.yaml:4: error: unknown key extensions.colour"),
            (SERVICE + "extensions:\n  status_page: maybe\n", ok, 1, 1,
             "svc.yaml:4: error: cannot unmarshal !!str `maybe` into bool (key extensions.status_page)"),
            (SERVICE, "entities: [\n", 1, 1,
             "col.yaml:2: error: did not find expected node content"),
            (SERVICE, "entities:\n  - file: [x]\n", 1, 1,
             "col.yaml:2: error: cannot unmarshal !!seq into string (key entities[0].file)"),
            (SERVICE, "entities:\n  - file: /a\n    glob: /b*\n", 1, 1,
             "col.yaml:2: error: entities[0]: file and glob cannot be given together"),
            (SERVICE, "entities:\n  - file: /a\n    scale: 0\n", 1, 1,
             "col.yaml:2: error: entities[0].scale must be a finite number other than 0"),
            (SERVICE, "entities:\n  - glob: /x/*\n    glob_labels: [__c]\n    name: g\n", 1, 1,
             "col.yaml:2: error: entities[0]: \"__c\" is not a valid label name for metric \"g\""),
            (SERVICE, "entities:\n" + entity("x", extra="    labels: {__x: y}\n"), 1, 1,
             "col.yaml:2: error: entities[0]: \"__x\" is not a valid label name for metric \"x\""),
            (SERVICE, "entities:\n" + entity("", extra="    help: h\n"), 1, 1,
             "col.yaml:2: error: entities[0]: \"\" is not a valid metric name"),
            (SERVICE, "entities:\n" + entity("d") + entity("d"), 1, 1,
             "col.yaml:4: error: collected metric \"d\" { gauge:{value:0}} was collected before with the same "
             "name and label values"),
            (SERVICE, "entities:\n" + entity("d", extra="    help: one\n") + entity("d", extra="    help: two\n"),
             1, 1, "col.yaml:5: error: collected metric d gauge:{value:0} has help \"two\" but should have \"one\""),
            (SERVICE, "entities:\n" + entity("a.b") + entity("a_b"), 1, 1,
             "col.yaml:4: error: collected metric \"a_b\" { gauge:{value:0}} and collected metric \"a.b\" are both "
             "written as \"a_b\" with escaping \"underscores\""),
            (SERVICE, "entities:\n" + entity("e", extra="    labels: {l: \"\"}\n") + entity("e"), 1, 1,
             "col.yaml:5: error: collected metric \"e\" { gauge:{value:0}} is written as the same series as "
             "{ label:{name:\"l\" value:\"\"} gauge:{value:0}} collected before (escaping \"allow-utf-8\"; "
             "a label with an empty value counts as absent)"),
            (SERVICE, "entities:\n" + entity("j", extra="    labels: {job: x}\n"), 0, 2,
             "col.yaml:2: warning: entities[0]: label \"job\" is set by Prometheus at scrape time and is "
             "renamed to \"exported_job\""),
            (SERVICE, "entities:\n" + entity("m", file="{dir}/missing"), 0, 2,
             "col.yaml:2: warning: entities[0]: open {dir}/missing: no such file or directory"),
            (SERVICE, "entities:\n" + entity("n", file="{dir}/bad"), 0, 2,
             "col.yaml:2: warning: entities[0]: {dir}/bad does not hold a number now"),
            (SERVICE, "entities:\n" + entity("f", file="{dir}/words", extra="    field: 4\n"), 0, 2,
             "col.yaml:2: warning: entities[0]: {dir}/words has no field 4"),
        ]
        for service, collector, status, strict, line in cases:
            with self.subTest(line=line):
                got, out, err = self.run_check(service, collector)
                self.assertEqual(err, "")
                lines = out.splitlines()
                self.assertIn(line.replace("{dir}/", ""), lines)
                self.assertEqual(got, status, out)
                got, _, _ = self.run_check(service, collector, ["--strict"])
                self.assertEqual(got, strict)

    def test_web_configuration(self):
        # The file that extensions.web_config_file names, with the files it names.
        ok = "entities:\n" + entity("fine")
        web = "web_config_file: {dir}/web.yml\n"
        cases = [
            # (web configuration file or None for none, expected line)
            (None, "web.yml: error: open web.yml: no such file or directory"),
            ("tls_server_config:\n  cert_file: good\n", "web.yml:2: error: tls_server_config.key_file is required"),
            ("basic_auth_users:\n  alice: plain\n",
             "web.yml:2: error: basic_auth_users.alice: not a bcrypt hash (one that begins with $2y$, $2b$ or $2a$)"),
            ("tls_server_config:\n  cert_file: good\n  key_file: missing\n",
             "web.yml: error: open missing: no such file or directory"),
            ("tls_server_config:\n  cert_file: good\n  key_file: words\n", "web.yml: error: certificate good: no start line"),
        ]
        for content, line in cases:
            with self.subTest(line=line):
                with tempfile.TemporaryDirectory(prefix="quill-check-web-") as d:
                    # Files that exist but hold no PEM.
                    for name in ["good", "words"]:
                        with open(os.path.join(d, name), "w") as f:
                            f.write("42\n")
                    if content is not None:
                        with open(os.path.join(d, "web.yml"), "w") as f:
                            f.write(content)
                    got, out, err = self.run_check(SERVICE + "extensions:\n  " + web.replace("{dir}", d), ok)
                    self.assertEqual(err, "")
                    self.assertEqual(out.replace(d + "/", "").splitlines(), [line])
                    self.assertEqual(got, 1)

    def test_bad_command_line(self):
        p = subprocess.run([CHECK, "--bogus"], capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(), "usage: quillstat-check [--config FILE] [--strict] [COLLECTOR_FILE]\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
