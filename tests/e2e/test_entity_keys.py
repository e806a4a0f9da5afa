"""Optional entity keys: field and scale change what is read, glob reads
every file a pattern matches; an entity without them is published exactly as
before."""
import os
import shutil
import unittest

import harness
from harness import Exporter

SERVICE = harness.SERVICE_DEBUG

# (file content, entity keys, the sample line or the error after the path)
ROWS = [
    ("0.52 0.58 0.59 3/1004 12345\n", "field: 2", "0.58"),
    ("42500\n", "scale: 0.001", "42.5"),
    ("1024\t0\t9223372036854775807\n", "field: 3", "9.223372036854776e+18"),
    ("12 kB\n", "{field: 1, scale: 1000}", "12000"),
    ("0x1p-2 x\n", "{field: 1, scale: -4}", "-1"),
    ("1_000\n", "scale: 1024", "1.024e+06"),
    ("-inf\n", "scale: 2", "-Inf"),
    ("1 2\n", "field: 3", "invalid numeric value: field 3 missing in: 1 2"),
    ("a b c\n", "field: 2", "invalid numeric value in field 2: b"),
    ("12 kB\n", "scale: 0.001", "invalid numeric value: 12 kB"),
]


def entities(rows):
    out = []
    for i, (_, keys, _) in enumerate(rows):
        pairs = keys.strip("{}").split(", ") if keys.startswith("{") else [keys] if keys else []
        out.append(harness.entity("r%d" % i, "{dir}/f%d" % i, "".join("    %s\n" % kv for kv in pairs)))
    return harness.entities(*out)


class FieldAndScale(unittest.TestCase):
    def test_a_table_of_contents_and_keys(self):
        files = {"f%d" % i: content for i, (content, _, _) in enumerate(ROWS)}
        with Exporter(SERVICE, collector_config=entities(ROWS), files=files) as e:
            e.wait_ready()
            r = e.get()
            self.assertEqual(r.status, 200, r.text)
            samples = {}
            for line in r.text.splitlines():
                if line.startswith("quill_r"):
                    name, value = line.split(" ")
                    samples[int(name[len("quill_r"):])] = value
            e.stop()
            errors = [m for lvl, m in harness.log_entries(e.log()) if lvl == "ERROR"]
            for i, (content, keys, want) in enumerate(ROWS):
                with self.subTest(content=content, keys=keys):
                    if want[0].isdigit() or want[0] in "-+":
                        self.assertEqual(samples.get(i), want)
                    else:
                        self.assertNotIn(i, samples)
                        self.assertIn("Error reading %s/f%d: %s" % (e.dir, i, want), errors)

    def test_an_entity_without_the_keys_is_published_as_before(self):
        # The same entity and file, alone and beside entities with the keys:
        # its bytes and its log lines do not change.
        plain = "  - file: {dir}/plain\n    name: plain\n    help: Plain.\n    labels: {zone: eu}\n" \
                "  - file: {dir}/bad\n    name: bad\n"
        keyed = "  - file: {dir}/f0\n    name: keyed\n    field: 2\n    scale: 10\n"
        files = {"plain": "\t3.5e2\r\n", "bad": "12 kB\n", "f0": "1 2\n"}
        want = ("# HELP quill_plain Plain.\n"
                "# TYPE quill_plain gauge\n"
                'quill_plain{zone="eu"} 350\n')
        for collector in ("entities:\n" + plain, "entities:\n" + keyed + plain):
            with self.subTest(collector=collector):
                with Exporter(SERVICE, collector_config=collector, files=files) as e:
                    e.wait_ready()
                    r = e.get()
                    self.assertEqual(r.status, 200)
                    text = r.text.replace("# HELP quill_keyed \n# TYPE quill_keyed gauge\nquill_keyed 20\n", "")
                    self.assertEqual(text, want)
                    e.stop()
                    errors = [m for lvl, m in harness.log_entries(e.log()) if lvl == "ERROR"]
                    self.assertEqual(errors, ["Error reading %s/bad: invalid numeric value: 12 kB" % e.dir])


class Glob(unittest.TestCase):
    COLLECTOR = """
entities:
  - glob: "{dir}/tree/hwmon*/temp*_input"
    glob_labels: [chip, sensor]
    name: temp
    help: Temperature.
    scale: 0.001
  - file: {dir}/fixed
    name: fixed
"""

    def series(self, text):
        return [line for line in text.splitlines() if line.startswith(("quill_", "quillstat_file_up"))]

    def test_directories_that_appear_and_vanish_between_scrapes(self):
        files = {"fixed": "1\n", "tree/hwmon1/temp1_input": "41000\n", "tree/hwmon0/temp2_input": "40500\n",
                 "tree/hwmon0/temp10_input": "oops\n", "tree/hwmon0/name": "acpitz\n"}
        service = SERVICE + "extensions:\n  status_metrics: true\n"
        with Exporter(service, collector_config=self.COLLECTOR, files=files) as e:
            e.wait_ready()
            d = e.dir
            up = 'quillstat_file_up{file="%s",name="%s"} %d'
            self.assertEqual(self.series(e.get().text), [
                "quill_fixed 1",
                'quill_temp{chip="0",sensor="2"} 40.5',
                'quill_temp{chip="1",sensor="1"} 41',
                up % (d + "/fixed", "fixed", 1),
                up % (d + "/tree/hwmon0/temp10_input", "temp", 0),
                up % (d + "/tree/hwmon0/temp2_input", "temp", 1),
                up % (d + "/tree/hwmon1/temp1_input", "temp", 1),
            ])
            shutil.rmtree(e.path("tree/hwmon0"))
            e.write("tree/hwmon12/temp3_input", "-5000")
            self.assertEqual(self.series(e.get().text), [
                "quill_fixed 1",
                'quill_temp{chip="1",sensor="1"} 41',
                'quill_temp{chip="12",sensor="3"} -5',
                up % (d + "/fixed", "fixed", 1),
                up % (d + "/tree/hwmon1/temp1_input", "temp", 1),
                up % (d + "/tree/hwmon12/temp3_input", "temp", 1),
            ])
            shutil.rmtree(e.path("tree"))
            os.mkdir(e.path("tree"))
            r = e.get()
            self.assertEqual(r.status, 200)
            self.assertEqual(self.series(r.text), ["quill_fixed 1", up % (d + "/fixed", "fixed", 1)])
            # A pattern that matches nothing keeps its count, 0, for an alert.
            self.assertIn('quillstat_glob_matches{name="temp",pattern="%s/tree/hwmon*/temp*_input"} 0' % d,
                          r.text.splitlines())
            e.write("tree/hwmon3/temp1_input", "1000")
            self.assertIn('quillstat_glob_matches{name="temp",pattern="%s/tree/hwmon*/temp*_input"} 1' % d,
                          e.get().text.splitlines())
            e.stop()
            entries = harness.log_entries(e.log())
            pattern = d + "/tree/hwmon*/temp*_input"
            self.assertEqual([m for lvl, m in entries if lvl == "ERROR"],
                             ["Error reading %s/tree/hwmon0/temp10_input: invalid numeric value: oops" % d])
            self.assertEqual([m for lvl, m in entries if "matched no file" in m],
                             ["Glob %s matched no file" % pattern])
            self.assertIn(("DEBUG", "Glob %s matched no file" % pattern), entries)

    def test_a_pattern_is_no_shell_text(self):
        # Names that a shell would expand are matched as they are written.
        files = {"t/$HOME": "1", "t/{a,b}": "2", "t/~": "3", "t/a": "9", "t/b": "9"}
        collector = ("entities:\n"
                     "  - {glob: '{dir}/t/$HOME', name: home}\n"
                     "  - {glob: '{dir}/t/{a,b}', name: brace}\n"
                     "  - {glob: '{dir}/t/~', name: tilde}\n"
                     "  - {glob: '{dir}/t/$(touch {dir}/t/x)*', glob_labels: [rest], name: cmd}\n")
        with Exporter(SERVICE, collector_config=collector, files=files) as e:
            e.wait_ready()
            self.assertEqual(self.series(e.get().text), ["quill_brace 2", "quill_home 1", "quill_tilde 3"])
            self.assertFalse(os.path.exists(e.path("t/x")))

    def test_a_pattern_whose_series_cannot_stay_apart_ends_the_start(self):
        # Each would answer 500 to every scrape once two files match: the
        # start refuses them, naming the entity and its line.
        head = "can't parse yaml config: yaml: unmarshal errors:\n  "
        cases = [
            ("entities:\n  - name: fixed\n    file: {dir}/fixed\n  - name: temp\n"
             "    glob: '{dir}/tree/hwmon*/temp*_input'\n    glob_labels: [chip]\n",
             "line 4: entities[1]: 1 glob_labels for 2 * in glob (each * needs a label, \"\" for one that gives none)"),
            ("entities:\n  - name: temp\n    glob: '{dir}/tree/*'\n",
             "line 2: entities[0]: 0 glob_labels for 1 * in glob (each * needs a label, \"\" for one that gives none)"),
            ("entities:\n  - name: temp\n    glob: '{dir}/tree/hwmon*/temp*_input'\n    glob_labels: [chip, sensor]\n"
             "    labels: {chip: cpu}\n",
             "line 2: entities[0]: label \"chip\" is both in labels and in glob_labels"),
        ]
        for collector, message in cases:
            with self.subTest(message=message):
                with Exporter(SERVICE, collector_config=collector, files={"fixed": "1\n"}) as e:
                    self.assertEqual(e.wait(), 1)
                    lines = e.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 2, lines)
                    self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
                    self.assertEqual("\n".join(lines)[20:], head + message)
                    self.assertEqual(e.stdout, b"")

    def test_a_star_labelled_empty_gives_no_label(self):
        collector = ("entities:\n  - name: temp\n    glob: '{dir}/tree/hwmon*/temp*_input'\n"
                     "    glob_labels: ['', sensor]\n")
        files = {"tree/hwmon0/temp1_input": "1\n", "tree/hwmon0/temp2_input": "2\n"}
        with Exporter(SERVICE, collector_config=collector, files=files) as e:
            e.wait_ready()
            self.assertEqual(self.series(e.get().text), ['quill_temp{sensor="1"} 1', 'quill_temp{sensor="2"} 2'])


if __name__ == "__main__":
    harness.main()
