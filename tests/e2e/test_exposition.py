"""Exposition formats, negotiation, compression and routing over real HTTP."""
import gzip
import os
import socket
import subprocess
import unittest
import zlib

import harness
from harness import Exporter

PROTO_ROOT = "/usr/share/gocode/src/github.com/prometheus/client_model"
TEXT = "text/plain; version=0.0.4; charset=utf-8; escaping="
PB = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding="

SERVICE = harness.service("warn", """metricsPath: %s
entities:
  - file: {dir}/a
    name: my.metric
    help: Dotted.
    labels: {"label.x": "v"}
  - file: {dir}/b
    name: plain
    help: Plain.
""")

FILES = {"a": "1", "b": "2.5"}


def split_delimited(data):
    out, i = [], 0
    while i < len(data):
        n, shift = 0, 0
        while True:
            b = data[i]
            i += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                break
        out.append(data[i:i + n])
        i += n
    return out


def raw(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(payload)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data


class Negotiation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.e = Exporter(SERVICE % "/metrics", files=FILES, collector_config=None)
        cls.e.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.e.close()

    def test_accept_table(self):
        cases = [
            (None, TEXT + "underscores"),
            ("text/plain", TEXT + "underscores"),
            ("text/plain;version=0.0.4", TEXT + "underscores"),
            ("text/plain;version=1.0.0", TEXT + "underscores"),
            ("application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.9,text/plain;version=0.0.4;q=0.5",
             TEXT + "allow-utf-8"),
            ("*/*;escaping=dots", TEXT + "dots"),
            ("text/plain;escaping=values", TEXT + "values"),
            ("text/plain;escaping=bogus", TEXT + "underscores"),
            (PB.replace(" ", "") + "delimited", PB + "delimited; escaping=underscores"),
            (PB + "text", PB + "text; escaping=underscores"),
            (PB + "compact-text;escaping=allow-utf-8", PB + "compact-text; escaping=allow-utf-8"),
            ("text/plain;q=0.2," + PB + "delimited;q=0.8", PB + "delimited; escaping=underscores"),
            ("*/*;q=0.9,text/plain;q=0.9", TEXT + "underscores"),
            ("garbage;;;=,,q=x", TEXT + "underscores"),
        ]
        for accept, ctype in cases:
            with self.subTest(accept=accept):
                r = self.e.get("/metrics", headers={"Accept": accept} if accept else {})
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), ctype)

    def test_names_follow_the_escaping_scheme(self):
        cases = [
            ("text/plain", 'quill_my_metric{label_x="v"} 1\n'),
            ("text/plain;escaping=dots", 'quill__my_dot_metric{label_dot_x="v"} 1\n'),
            ("text/plain;escaping=values", 'U__quill__my_2e_metric{U__label_2e_x="v"} 1\n'),
            ("text/plain;escaping=allow-utf-8", '{"quill_my.metric","label.x"="v"} 1\n'),
        ]
        for accept, line in cases:
            with self.subTest(accept=accept):
                r = self.e.get("/metrics", headers={"Accept": accept})
                self.assertIn(line, r.text)
                self.assertIn("quill_plain 2.5\n", r.text)
        r = self.e.get("/metrics", headers={"Accept": "text/plain;escaping=allow-utf-8"})
        self.assertIn('# HELP "quill_my.metric" Dotted.\n# TYPE "quill_my.metric" gauge\n', r.text)

    def test_accept_encoding_table(self):
        plain = self.e.get("/metrics").body
        cases = [("gzip", True), ("*", False), ("gzip;q=0", False), ("identity;q=0.5, gzip;q=0.8", True),
                 ("identity, gzip", False), ("gzip;q=1, identity;q=1", False), ("deflate, br", False),
                 ("zstd", False), ("GZIP", False), ("x;;q=", False)]
        for enc, gz in cases:
            with self.subTest(enc=enc):
                r = self.e.get("/metrics", headers={"Accept-Encoding": enc})
                self.assertEqual(r.status, 200)
                if gz:
                    self.assertEqual(r.header("Content-Encoding"), "gzip")
                    self.assertEqual(gzip.decompress(r.body), plain)
                else:
                    self.assertIsNone(r.header("Content-Encoding"))
                    self.assertEqual(r.body, plain)

    def test_delimited_protobuf_decoded_by_protobuf(self):
        r = self.e.get("/metrics", headers={"Accept": PB + "delimited"})
        msgs = split_delimited(r.body)
        self.assertEqual(len(msgs), 2)
        decoded = []
        for m in msgs:
            p = subprocess.run(["protoc", "-I" + PROTO_ROOT, "--decode=io.prometheus.client.MetricFamily",
                                "io/prometheus/client/metrics.proto"], input=m, capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            decoded.append(p.stdout.decode())
        self.assertIn('name: "quill_my_metric"', decoded[0])
        self.assertIn('help: "Dotted."', decoded[0])
        self.assertIn("type: GAUGE", decoded[0])
        self.assertIn('name: "label_x"', decoded[0])
        self.assertIn("value: 1", decoded[0])
        self.assertIn('name: "quill_plain"', decoded[1])
        self.assertIn("value: 2.5", decoded[1])

    def test_gzip_of_protobuf(self):
        r = self.e.get("/metrics", headers={"Accept": PB + "delimited", "Accept-Encoding": "gzip"})
        self.assertEqual(r.header("Content-Encoding"), "gzip")
        self.assertEqual(len(split_delimited(gzip.decompress(r.body))), 2)


class Routing(unittest.TestCase):
    def test_metrics_path_routes_and_methods(self):
        with Exporter(SERVICE % "/metrics", files=FILES, collector_config=None) as e:
            e.wait_ready()
            get = e.get("/metrics")
            post = e.get("/metrics", method="POST")
            self.assertEqual((post.status, post.body), (200, get.body))
            head = e.get("/metrics", method="HEAD")
            self.assertEqual(head.status, 200)
            self.assertEqual(head.body, b"")
            self.assertEqual(head.header("Content-Type"), get.header("Content-Type"))
            # The exact pattern does not serve paths below it.
            r = e.get("/metrics/x")
            self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
            self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
            self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
            self.assertEqual(e.get("/nowhere").status, 404)
            # Non-canonical paths redirect to their cleaned form, on this host.
            for path, loc in [("/a/../metrics", "/metrics"), ("/./metrics", "/metrics"),
                              ("/metrics/./", "/metrics/"), ("//metrics", "/metrics"),
                              ("/..//evil.com/x", "/evil.com/x"), ("/a//b?x=1", "/a/b?x=1")]:
                with self.subTest(path=path):
                    data = raw(e.port, b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    head, _, _ = data.partition(b"\r\n\r\n")
                    lines = head.decode().split("\r\n")
                    self.assertEqual(lines[0].split(" ")[1], "301", lines)
                    location = [l.split(": ", 1)[1] for l in lines if l.lower().startswith("location:")]
                    self.assertEqual(location, [loc])
                    self.assertFalse(location[0].startswith("//"))

    def test_subtree_metrics_path(self):
        with Exporter(SERVICE % "/stats/", files=FILES, collector_config=None) as e:
            e.wait_ready()
            for path in ["/stats/", "/stats/deeper/x"]:
                r = e.get(path)
                self.assertEqual(r.status, 200, path)
                self.assertIn("quill_plain 2.5", r.text)
            data = raw(e.port, b"GET /stats?a=b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(data.startswith(b"HTTP/1.1 301"), data[:100])
            self.assertIn(b"\r\nLocation: /stats/?a=b\r\n", data)
            # The landing page links to the configured path.
            self.assertIn('href="/stats/"', e.get("/").text)

    def test_bad_metrics_paths_are_refused_at_set_up(self):
        for mp in ['""', "metrics", "/", "/healthz", "/favicon.ico"]:
            with self.subTest(mp=mp):
                with Exporter(SERVICE % mp, files=FILES, collector_config=None) as e:
                    self.assertEqual(e.wait(), 1)
                    self.assertIn("invalid metrics path", e.stderr.decode().splitlines()[-1])


COLLIDING = harness.service("warn", """entities:
%s
""")


class NamesAsWritten(unittest.TestCase):
    """The checks of a scrape hold for the names as the negotiated scheme
    writes them, and an empty label value is no label."""

    def test_collisions_fail_the_scrape(self):
        cases = [
            ("metric names", """
  - {file: "{dir}/a", name: my-metric}
  - {file: "{dir}/a", name: my_metric}""",
             'collected metric "quill_my_metric" { gauge:{value:1}} and collected metric "quill_my-metric" are both '
             'written as "quill_my_metric" with escaping "underscores"'),
            ("label names", """
  - {file: "{dir}/a", name: x, labels: {a-b: "1", a_b: "2"}}""",
             'has labels "a-b" and "a_b" that are both written as "a_b" with escaping "underscores"'),
            ("a reserved label name", """
  - {file: "{dir}/a", name: x, labels: {-_name__: "1"}}""",
             'has a label "-_name__" that is written as "__name__" with escaping "underscores", '
             'with the reserved prefix "__"'),
            ("an empty label value", """
  - {file: "{dir}/a", name: x, labels: {k: ""}}
  - {file: "{dir}/a", name: x}""",
             'collected metric "quill_x" { gauge:{value:1}} is written as the same series as '
             '{ label:{name:"k" value:""} gauge:{value:1}} collected before'),
        ]
        for what, entities, message in cases:
            with self.subTest(what=what):
                with Exporter(COLLIDING % entities, files={"a": "1"}, collector_config=None) as e:
                    e.wait_ready()
                    r = e.get("/metrics")
                    self.assertEqual(r.status, 500, r.text)
                    self.assertTrue(r.text.startswith("An error has occurred while serving metrics:\n\n"), r.text)
                    self.assertIn(message, r.text)
                    # Names kept as they are do not collide; the empty value
                    # still makes one series of two.
                    u = e.get("/metrics", headers={"Accept": "text/plain;escaping=allow-utf-8"})
                    self.assertEqual(u.status, 500 if what == "an empty label value" else 200, u.text)


if __name__ == "__main__":
    harness.main()
