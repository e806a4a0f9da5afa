"""Optional entity keys: field and scale change what is read; an entity
without them is published exactly as before."""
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
    out = "entities:\n"
    for i, (_, keys, _) in enumerate(rows):
        out += "  - file: {dir}/f%d\n    name: r%d\n" % (i, i)
        if keys.startswith("{"):
            for kv in keys.strip("{}").split(", "):
                out += "    %s\n" % kv
        elif keys:
            out += "    %s\n" % keys
    return out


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


if __name__ == "__main__":
    harness.main()
