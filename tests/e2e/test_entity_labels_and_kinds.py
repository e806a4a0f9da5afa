"""More optional entity keys: type publishes a counter, line and key pick a
value inside a key-value file, label_files reads labels from files beside the
watched one. Each is refused at load when it cannot work."""
import os
import subprocess
import unittest

import harness
from harness import Exporter
from test_exposition import PB, PROTO_ROOT, split_delimited

SERVICE = harness.SERVICE_DEBUG

PRESSURE = ("some avg10=1.65 avg60=0.80 avg300=0.25 total=123456\n"
            "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n")
MEMINFO = "MemTotal:       16384 kB\nMemFree:         2048 kB\nBuffers:           12 kB\n"
MEMSTAT = "anon 1234\nfile 5678\nkernel_stack 99\n"

# (file, entity keys, the sample value or the error after the path)
ROWS = [
    ("pressure", "{line: some, key: avg10}", "1.65"),
    ("pressure", "{line: full, key: total}", "0"),
    ("pressure", "key: avg60", "0.8"),
    ("pressure", "{line: some, field: 5}", "invalid numeric value in field 5: total=123456"),
    ("meminfo", "{line: MemTotal, scale: 1024}", "1.6777216e+07"),
    ("meminfo", "line: MemFree", "2048"),
    ("meminfo", "{line: Buffers, field: 3}", "invalid numeric value in field 3: kB"),
    ("memstat", "line: file", "5678"),
    ("memstat", "line: kernel_stack", "99"),
    ("pressure", "{line: some, key: avg1}", 'invalid numeric value: key "avg1" missing in: '
                                            "some avg10=1.65 avg60=0.80 avg300=0.25 total=123456"),
    ("pressure", "{line: none, key: avg10}", 'invalid numeric value: line "none" missing in: '
                                             "some avg10=1.65 avg60=0.80 avg300=0.25 total=123456\\n"
                                             "full avg10=0.00 avg60=0.00 avg300=0.00 total=0"),
    ("memstat", "line: MemTotal", 'invalid numeric value: line "MemTotal" missing in: '
                                  "anon 1234\\nfile 5678\\nkernel_stack 99"),
    ("memstat", "line: anon:x", 'invalid numeric value: line "anon:x" missing in: '
                                "anon 1234\\nfile 5678\\nkernel_stack 99"),
    ("memstat", "key: anon", 'invalid numeric value: key "anon" missing in: anon 1234\\nfile 5678\\nkernel_stack 99'),
    ("meminfo", "{line: MemFree, field: 9}", "invalid numeric value: field 9 missing in: MemFree:         2048 kB"),
]


def row_entities(rows):
    out = []
    for i, (file, keys, _) in enumerate(rows):
        pairs = keys.strip("{}").split(", ") if keys.startswith("{") else [keys]
        out.append(harness.entity("r%d" % i, "{dir}/" + file, "".join("    %s\n" % kv for kv in pairs)))
    return harness.entities(*out)


def errors_of(e):
    return [m for lvl, m in harness.log_entries(e.log()) if lvl == "ERROR"]


def series(text):
    return [line for line in text.splitlines() if line.startswith("quill_")]


class LineAndKey(unittest.TestCase):
    def test_a_table_of_key_value_files(self):
        files = {"pressure": PRESSURE, "meminfo": MEMINFO, "memstat": MEMSTAT}
        with Exporter(SERVICE, collector_config=row_entities(ROWS), files=files) as e:
            e.wait_ready()
            r = e.get()
            self.assertEqual(r.status, 200, r.text)
            samples = {}
            for line in series(r.text):
                name, value = line.split(" ")
                samples[int(name[len("quill_r"):])] = value
            e.stop()
            errors = errors_of(e)
            for i, (file, keys, want) in enumerate(ROWS):
                with self.subTest(file=file, keys=keys):
                    if want[0].isdigit():
                        self.assertEqual(samples.get(i), want)
                    else:
                        self.assertNotIn(i, samples)
                        self.assertIn("Error reading %s/%s: %s" % (e.dir, file, want), errors)
            self.assertEqual(len(errors), sum(1 for _, _, w in ROWS if not w[0].isdigit()), errors)


class Counter(unittest.TestCase):
    COLLECTOR = ("entities:\n"
                 "  - {file: '{dir}/bytes', name: rx_bytes_total, help: Bytes received., type: counter}\n"
                 "  - {file: '{dir}/temp', name: temp, help: Temperature., type: gauge}\n"
                 "  - {file: '{dir}/load', name: load, help: Load.}\n")
    FILES = {"bytes": "12345678901\n", "temp": "41.5\n", "load": "-2\n"}

    def test_a_counter_in_the_text_format_and_in_protocol_buffers(self):
        with Exporter(SERVICE, collector_config=self.COLLECTOR, files=self.FILES) as e:
            e.wait_ready()
            r = e.get()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.text, "# HELP quill_load Load.\n# TYPE quill_load gauge\nquill_load -2\n"
                                     "# HELP quill_rx_bytes_total Bytes received.\n"
                                     "# TYPE quill_rx_bytes_total counter\nquill_rx_bytes_total 1.2345678901e+10\n"
                                     "# HELP quill_temp Temperature.\n# TYPE quill_temp gauge\nquill_temp 41.5\n")
            # The value is served as read, also when it goes down.
            e.write("bytes", "7\n")
            r = e.get(headers={"Accept": PB + "delimited"})
            decoded = []
            for m in split_delimited(r.body):
                p = subprocess.run(["protoc", "-I" + PROTO_ROOT, "--decode=io.prometheus.client.MetricFamily",
                                    "io/prometheus/client/metrics.proto"], input=m, capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                decoded.append(p.stdout.decode())
            self.assertEqual(len(decoded), 3)
            self.assertIn('name: "quill_rx_bytes_total"', decoded[1])
            self.assertIn("type: COUNTER", decoded[1])
            self.assertIn("counter {\n    value: 7\n  }", decoded[1])
            self.assertIn("type: GAUGE", decoded[2])

    def test_a_pattern_of_counters(self):
        collector = ("entities:\n  - {glob: '{dir}/net/*/rx', glob_labels: [dev], name: rx_total, help: Rx.,"
                     " type: counter}\n")
        files = {"net/eth0/rx": "10\n", "net/lo/rx": "20\n"}
        with Exporter(SERVICE, collector_config=collector, files=files) as e:
            e.wait_ready()
            self.assertEqual(e.get().text, "# HELP quill_rx_total Rx.\n# TYPE quill_rx_total counter\n"
                                           'quill_rx_total{dev="eth0"} 10\nquill_rx_total{dev="lo"} 20\n')


class LabelFiles(unittest.TestCase):
    HWMON = ("entities:\n"
             "  - glob: '{dir}/hwmon/hwmon*/temp*_input'\n"
             "    glob_labels: ['', sensor]\n"
             "    label_files: {chip: name, label: 'temp${2}_label'}\n"
             "    name: temp_celsius\n"
             "    help: Temperature of each sensor.\n"
             "    scale: 0.001\n")

    def test_labels_from_the_files_beside_each_match(self):
        files = {"hwmon/hwmon0/name": "coretemp\n", "hwmon/hwmon0/temp2_input": "41000\n",
                 "hwmon/hwmon0/temp2_label": "Core 0\n", "hwmon/hwmon0/temp3_input": "42000\n",
                 "hwmon/hwmon0/temp3_label": "  Core 1\t\n",
                 "hwmon/hwmon1/name": "acpitz\n", "hwmon/hwmon1/temp1_input": "30000\n"}
        with Exporter(SERVICE, collector_config=self.HWMON, files=files) as e:
            e.wait_ready()
            d = e.dir
            self.assertEqual(series(e.get().text), [
                'quill_temp_celsius{chip="acpitz",sensor="1"} 30',
                'quill_temp_celsius{chip="coretemp",label="Core 0",sensor="2"} 41',
                'quill_temp_celsius{chip="coretemp",label="Core 1",sensor="3"} 42',
            ])
            # Read afresh at every scrape; an empty file gives no label.
            e.write("hwmon/hwmon1/name", "acpi\n")
            e.write("hwmon/hwmon0/temp3_label", " \n")
            self.assertEqual(series(e.get().text), [
                'quill_temp_celsius{chip="acpi",sensor="1"} 30',
                'quill_temp_celsius{chip="coretemp",sensor="3"} 42',
                'quill_temp_celsius{chip="coretemp",label="Core 0",sensor="2"} 41',
            ])
            e.stop()
            entries = harness.log_entries(e.log())
            self.assertEqual([m for lvl, m in entries if lvl == "ERROR"], [])
            debug = [m for lvl, m in entries if lvl == "DEBUG" and m.startswith("No label")]
            gone = "open %s/hwmon/hwmon1/temp1_label: no such file or directory" % d
            self.assertEqual(debug, [
                "No label label for %s/hwmon/hwmon1/temp1_input: %s" % (d, gone),
                "No label label for %s/hwmon/hwmon0/temp3_input: %s/hwmon/hwmon0/temp3_label is empty" % (d, d),
                "No label label for %s/hwmon/hwmon1/temp1_input: %s" % (d, gone),
            ])

    def test_a_file_entity_and_an_absolute_path(self):
        collector = ("entities:\n"
                     "  - file: '{dir}/dev/value'\n    name: v\n    help: V.\n    labels: {zone: eu}\n"
                     "    label_files: {model: model, host: '{dir}/hostname', none: missing}\n")
        files = {"dev/value": "5\n", "dev/model": "X 1\n", "hostname": "box\n"}
        with Exporter(SERVICE, collector_config=collector, files=files) as e:
            e.wait_ready()
            self.assertEqual(series(e.get().text), ['quill_v{host="box",model="X 1",zone="eu"} 5'])
            # A label file that cannot be read leaves that label out only.
            os.remove(e.path("dev/model"))
            self.assertEqual(series(e.get().text), ['quill_v{host="box",zone="eu"} 5'])

    def test_refused_at_load(self):
        head = "can't parse yaml config: yaml: unmarshal errors:\n  "
        glob = "  - name: t\n    glob: '{dir}/h/hwmon*/temp*_input'\n    glob_labels: [chip, sensor]\n"
        cases = [
            (glob + "    label_files: {chip: name}\n",
             'line 2: entities[0]: label "chip" is both in glob_labels and in label_files'),
            (glob + "    labels: {zone: a}\n    label_files: {zone: name}\n",
             'line 2: entities[0]: label "zone" is both in labels and in label_files'),
            (glob + "    label_files: {file_path: name}\n",
             'line 2: entities[0]: label "file_path" in label_files is the path label\'s name'),
            (glob + "    label_files: {l: 'temp${3}_label'}\n",
             "line 2: entities[0]: label_files.l uses ${3}, but the glob has 2 *"),
            (glob + "    label_files: {l: 'temp${0}_label'}\n",
             "line 2: entities[0]: label_files.l uses ${0}, but the glob has 2 *"),
            ("  - {name: f, file: '{dir}/f', label_files: {l: '${1}'}}\n",
             "line 2: entities[0]: label_files.l uses ${1}, but only a glob has * to fill it in"),
            ("  - {name: f, file: '{dir}/f', label_files: {l: ''}}\n",
             "line 2: entities[0].label_files.l must not be empty"),
            ("  - {name: f, file: '{dir}/f', label_files: [a]}\n",
             "line 2: cannot unmarshal !!seq into map of labels (key entities[0].label_files)"),
            ("  - {name: f, file: '{dir}/f', type: histogram}\n",
             'line 2: entities[0].type must be gauge or counter, not "histogram"'),
            ("  - {name: f, file: '{dir}/f', type: Counter}\n",
             'line 2: entities[0].type must be gauge or counter, not "Counter"'),
            ("  - {name: f, file: '{dir}/f', key: avg10, field: 2}\n",
             "line 2: entities[0]: key and field cannot be given together"),
            ("  - {name: f, file: '{dir}/f', line: ''}\n", "line 2: entities[0].line must not be empty"),
            ("  - {name: f, file: '{dir}/f', key: ''}\n", "line 2: entities[0].key must not be empty"),
        ]
        for entity, message in cases:
            with self.subTest(message=message):
                with Exporter(SERVICE, collector_config="entities:\n" + entity, files={"f": "1\n"}) as e:
                    self.assertEqual(e.wait(), 1)
                    lines = e.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 2, lines)
                    self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
                    self.assertEqual("\n".join(lines)[20:], head + message)
                    self.assertEqual(e.stdout, b"")


if __name__ == "__main__":
    harness.main()
