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
            with open(os.path.join(d, "kv"), "w") as f:
                f.write("some avg10=1.65 total=7\n")
            with open(os.path.join(d, "kv_name"), "w") as f:
                f.write("cpu\n")
            for sub in ("a", "b"):
                os.makedirs(os.path.join(d, "two", sub))
                with open(os.path.join(d, "two", sub, "v1"), "w") as f:
                    f.write("1\n")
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
                     + entity("b", extra="    help: B\n")
                     + "  - glob: '{dir}/go*'\n    glob_labels: [rest]\n    name: g\n    help: G\n")
        status, out, err = self.run_check(SERVICE + "extensions:\n  status_metrics: true\n  status_page: true\n",
                                            collector)
        self.assertEqual((status, out, err), (0, "", ""))
        status, out, err = self.run_check(SERVICE, collector, ["--strict"])
        self.assertEqual((status, out, err), (0, "", ""))

    def test_clean_configuration_with_every_entity_key(self):
        collector = ("entities:\n"
                     + entity("cpu_total", file="{dir}/kv", extra="    help: C\n    type: counter\n    line: some\n"
                              "    key: total\n    label_files: {res: kv_name, gone: missing}\n")
                     + entity("w", file="{dir}/words", extra="    help: W\n    type: gauge\n    line: '1'\n"
                              "    field: 3\n    scale: 2\n")
                     + "  - {glob: '{dir}/two/*/v*', glob_labels: [dir, v], name: v, help: V,"
                       " label_files: {n: '../${1}'}}\n")
        status, out, err = self.run_check(SERVICE, collector, ["--strict"])
        self.assertEqual((status, out, err), (0, "", ""))

    def test_keys_of_scrape_resilience(self):
        # Known keys, and an optional file that is not there: nothing to say.
        collector = ("entities:\n" + entity("a", extra="    help: A\n")
                     + entity("gone", "{dir}/gone", "    help: Gone\n    optional: true\n"))
        extensions = ("extensions:\n  log_read_errors: on_change\n  process_metrics: true\n"
                      "  drop_bad_series: true\n")
        self.assertEqual(self.run_check(SERVICE + extensions, collector), (0, "", ""))
        # Not optional, the same file is warned of.
        status, out, _ = self.run_check(SERVICE, collector.replace("optional: true", "optional: false"))
        self.assertEqual((status, out), (0, 'col.yaml:5: warning: entities[1] "gone": open gone: '
                                            'no such file or directory\n'))
        # Series that would fail every scrape are left out with drop_bad_series: a warning.
        twice = "entities:\n" + entity("d", extra="    help: D\n") + entity("d", extra="    help: D\n")
        status, out, _ = self.run_check(SERVICE + "extensions:\n  drop_bad_series: true\n", twice)
        self.assertEqual((status, out), (0, 'col.yaml:5: warning: entities[1] "d" gives the same series as '
                                            'entities[0] "d" (line 2): quill_d (the service leaves it out: '
                                            'drop_bad_series)\n'))
        self.assertEqual(self.run_check(SERVICE, twice)[0], 1)
        kinds = "entities:\n" + entity("d", extra="    help: D\n") + entity("d", extra="    help: D\n    type: counter\n")
        status, out, _ = self.run_check(SERVICE + "extensions:\n  drop_bad_series: true\n", kinds)
        self.assertEqual(status, 0, out)
        self.assertIn("(the service leaves it out: drop_bad_series)", out)
        status, out, _ = self.run_check(SERVICE + "extensions:\n  log_read_errors: always\n", collector)
        self.assertEqual(status, 1)
        self.assertIn("extensions.log_read_errors must be every_scrape or on_change", out)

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
             "col.yaml:2: error: entities[0] \"g\": \"__c\" is not a valid label name for metric \"g\""),
            (SERVICE, "entities:\n" + entity("x", extra="    labels: {__x: y}\n"), 1, 1,
             "col.yaml:2: error: entities[0] \"x\": \"__x\" is not a valid label name for metric \"x\""),
            (SERVICE, "entities:\n" + entity("", extra="    help: h\n"), 1, 1,
             "col.yaml:2: error: entities[0]: \"\" is not a valid metric name"),
            (SERVICE, "entities:\n" + entity("d") + entity("d"), 1, 1,
             "col.yaml:4: error: entities[1] \"d\" gives the same series as entities[0] \"d\" (line 2): quill_d"),
            (SERVICE, "entities:\n" + entity("d", extra="    help: one\n") + entity("d", extra="    help: two\n"),
             1, 1, "col.yaml:5: error: entities[1] \"d\" has help \"two\", but entities[0] \"d\" (line 2) gives quill_d "
             "with help \"one\""),
            (SERVICE, "entities:\n" + entity("a.b") + entity("a_b"), 1, 1,
             "col.yaml:4: error: entities[1] \"a_b\" and entities[0] \"a.b\" (line 2) give series written alike, "
             "quill_a_b, with escaping \"underscores\""),
            (SERVICE, "entities:\n" + entity("e", extra="    labels: {l: \"\"}\n") + entity("e"), 1, 1,
             "col.yaml:5: error: entities[1] \"e\" gives the same series as entities[0] \"e\" (line 2) once a label "
             "with an empty value counts as absent: quill_e"),
            (SERVICE, "entities:\n" + entity("j", extra="    labels: {job: x}\n"), 0, 2,
             "col.yaml:2: warning: entities[0] \"j\": label \"job\" is set by Prometheus at scrape time and is "
             "renamed to \"exported_job\""),
            (SERVICE, "entities:\n" + entity("m", file="{dir}/missing"), 0, 2,
             "col.yaml:2: warning: entities[0] \"m\": open {dir}/missing: no such file or directory"),
            (SERVICE, "entities:\n" + entity("n", file="{dir}/bad"), 0, 2,
             "col.yaml:2: warning: entities[0] \"n\": {dir}/bad does not hold a number now"),
            (SERVICE, "entities:\n" + entity("f", file="{dir}/words", extra="    field: 4\n"), 0, 2,
             "col.yaml:2: warning: entities[0] \"f\": {dir}/words has no field 4"),
            (SERVICE, "entities:\n" + entity("c", extra="    help: C\n    type: counter\n"), 0, 2,
             "col.yaml:2: warning: entities[0] \"c\": counter quill_c does not end in _total"),
            (SERVICE, "entities:\n" + entity("d_total", extra="    help: D\n    labels: {a: b}\n")
             + entity("d_total", extra="    help: D\n    type: counter\n"), 1, 1,
             "col.yaml:6: error: entities[1] \"d_total\" is a counter, but entities[0] \"d_total\" (line 2) gives "
             "quill_d_total as a gauge"),
            (SERVICE, "entities:\n" + entity("p", file="{dir}/kv", extra="    help: P\n    line: full\n"), 0, 2,
             "col.yaml:2: warning: entities[0] \"p\": {dir}/kv: invalid numeric value: line \"full\" missing in: "
             "some avg10=1.65 total=7"),
            (SERVICE, "entities:\n" + entity("p", file="{dir}/kv", extra="    help: P\n    key: avg60\n"), 0, 2,
             "col.yaml:2: warning: entities[0] \"p\": {dir}/kv: invalid numeric value: key \"avg60\" missing in: "
             "some avg10=1.65 total=7"),
            (SERVICE, "entities:\n" + entity("p", file="{dir}/kv", extra="    help: P\n    key: avg10\n    field: 1\n"),
             1, 1, "col.yaml:2: error: entities[0] \"p\": key and field cannot be given together"),
            (SERVICE, "entities:\n" + entity("l", extra="    help: L\n    label_files: {__l: kv_name}\n"), 1, 1,
             "col.yaml:2: error: entities[0] \"l\": \"__l\" is not a valid label name for metric \"l\""),
            # Labels read from files keep series apart, or do not.
            (SERVICE, "entities:\n" + entity("s", extra="    help: S\n    label_files: {r: kv_name}\n")
             + entity("s", file="{dir}/kv", extra="    help: S\n    key: total\n    label_files: {r: kv_name}\n"),
             1, 1, "col.yaml:6: error: entities[1] \"s\" gives the same series as entities[0] \"s\" (line 2): "
             "quill_s{r=\"cpu\"}"),
            # Keys the service passes over, with the one most likely meant.
            ("address: 127.0.0.1\nprot: 9100\n", ok, 0, 2,
             "svc.yaml:2: warning: unknown key prot, which the service ignores (did you mean port?)"),
            (SERVICE + "log:\n  levle: info\n", ok, 0, 2,
             "svc.yaml:4: warning: unknown key log.levle, which the service ignores (did you mean level?)"),
            (SERVICE, "entities:\n  - file: {dir}/good\n    nmae: a\n", 1, 1,
             "col.yaml:3: warning: entities[0]: unknown key nmae, which the service ignores (did you mean name?)"),
            (SERVICE, "entities:\n" + entity("w", extra="    feild: 2\n"), 0, 2,
             "col.yaml:4: warning: entities[0] \"w\": unknown key feild, which the service ignores "
             "(did you mean field?)"),
            (SERVICE, "Entities:\n" + entity("x"), 0, 2,
             "col.yaml:1: warning: unknown key Entities, which the service ignores (did you mean entities?)"),
            (SERVICE, ok + "path_as_label: true\n", 0, 2,
             "col.yaml:4: warning: unknown key path_as_label, which the service ignores "
             "(did you mean path_as_label_enabled?)"),
            (SERVICE, "entities:\n" + entity("h"), 0, 2, "col.yaml:2: warning: entities[0] \"h\": help is empty"),
            # Patterns expanded as a scrape expands them.
            (SERVICE, "entities:\n  - glob: '{dir}/none/*'\n    glob_labels: [f]\n    name: g\n    help: G\n", 0, 2,
             "col.yaml:2: warning: entities[0] \"g\": glob {dir}/none/* matches no file now"),
            (SERVICE, "entities:\n  - glob: '{dir}/two/*/v*'\n    glob_labels: ['', x]\n    name: g\n    help: G\n",
             1, 1, "col.yaml:2: error: entities[0] \"g\" ({dir}/two/b/v1) gives the same series as entities[0] \"g\" "
             "({dir}/two/a/v1) (line 2): quill_g{x=\"1\"}"),
            (SERVICE, "entities:\n" + entity("good", extra="    help: G\n    labels: {rest: ood}\n")
             + "  - glob: '{dir}/g*'\n    glob_labels: [rest]\n    name: good\n    help: G\n", 1, 1,
             "col.yaml:6: error: entities[1] \"good\" ({dir}/good) gives the same series as entities[0] \"good\" "
             "(line 2): quill_good{rest=\"ood\"}"),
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
        ok = "entities:\n" + entity("fine", extra="    help: Fine.\n")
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

    def test_each_yaml_problem_once(self):
        # One file that is both the service file and the collector file.
        with tempfile.TemporaryDirectory(prefix="quill-check-") as d:
            path = os.path.join(d, "quillstat.yaml")
            with open(path, "w") as f:
                f.write("port: 9100\nentities:\n  - file: /a\n     name: a\n")
            p = subprocess.run([CHECK, "--config", path, path], capture_output=True, timeout=30)
            self.assertEqual((p.returncode, p.stdout.decode(), p.stderr.decode()),
                             (1, path + ":4: error: mapping values are not allowed in this context\n", ""))
            with open(path, "w") as f:
                f.write("prot: 9100\nentities:\n  - {file: /a, name: a, help: A}\n")
            p = subprocess.run([CHECK, "--config", path, path], capture_output=True, timeout=30)
            self.assertEqual(p.stdout.decode().splitlines()[0],
                             path + ":1: warning: unknown key prot, which the service ignores (did you mean port?)")
            self.assertEqual(p.stdout.decode().count("prot"), 1)

    def test_bad_command_line(self):
        p = subprocess.run([CHECK, "--bogus"], capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(), "usage: quillstat-check [--config FILE] [--strict] [COLLECTOR_FILE]\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
