"""The exporter against the software its users point at it: promtool and a
real Prometheus server (Debian's prometheus package, installed by the setup
script). Missing tools fail these tests; they never skip."""
import gzip
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import harness
from harness import Exporter, free_port, wait_port
from test_tls import SECRET_HASH, Pki

PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"

SERVICE = harness.service("info", """path_as_label_enabled: true
entities:
  - file: {dir}/temp
    name: cpu_temp
    help: CPU temperature in degrees.
    labels: {zone: cpu0, site: "lab \\"A\\""}
  - file: {dir}/temp2
    name: cpu_temp
    help: CPU temperature in degrees.
    labels: {zone: cpu1, site: lab B}
  - file: {dir}/big
    name: disk.bytes-free
    help: "Free bytes, with a back\\\\slash and\\na new line."
  - file: {dir}/inf
    name: limit
    help: A limit that may be infinite.
  - file: {dir}/nan
    name: ratio
    help: A ratio that may be undefined.
  - file: {dir}/hex
    name: hexed
    help: A value written in hexadecimal.
""")

FILES = {"temp": "41.5\n", "temp2": "-3e-7", "big": "1000000", "inf": "-Inf", "nan": "NaN", "hex": "0x1p-2"}


class Prometheus:
    """A Prometheus server on a free loopback port, stopped by its PID."""

    def __init__(self, scrape_targets, flags=(), interval="1s"):
        if not os.path.exists(PROMETHEUS):
            raise AssertionError("prometheus is not installed (scripts/setup.sh installs it)")
        self.tmp = tempfile.TemporaryDirectory(prefix="quill-prom-")
        self.port = free_port()
        jobs = []
        for name, target, *extra in scrape_targets:
            # extra: more lines of the job (scheme, tls_config, basic_auth).
            jobs.append("  - job_name: %s\n    scrape_interval: %s\n    scrape_timeout: 900ms\n%s"
                        "    static_configs:\n      - targets: ['%s']\n" % (name, interval, "".join(extra), target))
        cfg = os.path.join(self.tmp.name, "prometheus.yml")
        with open(cfg, "w") as f:
            f.write("global:\n  scrape_interval: %s\n  evaluation_interval: 1m\nscrape_configs:\n" % interval
                    + "".join(jobs))
        self.log = open(os.path.join(self.tmp.name, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + cfg, "--storage.tsdb.path=" + os.path.join(self.tmp.name, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"] + list(flags),
            stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_port(self.port, 30, self.proc) or not poll(self.ready, 60):
            raise AssertionError("prometheus did not start:\n" + self.output())

    def ready(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.port, timeout=5) as r:
                return r.status == 200
        except OSError:
            return False

    def output(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")[-3000:]

    def api(self, path, **params):
        url = "http://127.0.0.1:%d/api/v1/%s" % (self.port, path)
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as r:
            data = json.load(r)
        assert data["status"] == "success", data
        return data["data"]

    def query(self, expr):
        return self.api("query", query=expr)["result"]

    def targets(self):
        return self.api("targets")["activeTargets"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        self.tmp.cleanup()


def poll(fn, timeout=40.0, step=0.25):
    """Calls fn until it returns something true; returns that or the last value."""
    deadline = time.time() + timeout
    value = None
    while time.time() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(step)
    return value


class HeaderRecorder:
    """A scrape target that records the headers of the requests it gets."""

    def __init__(self):
        self.accept = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.accept.append(self.headers.get("Accept", ""))
                body = b"# TYPE recorder_up gauge\nrecorder_up 1\n"
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; version=0.0.4")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def series_by_labels(result):
    return {tuple(sorted((k, v) for k, v in r["metric"].items() if k not in ("job", "instance"))): r["value"][1]
            for r in result}


class Promtool(unittest.TestCase):
    def test_promtool_accepts_the_text_exposition(self):
        self.assertTrue(os.path.exists(PROMTOOL), "promtool is not installed (scripts/setup.sh installs it)")
        with Exporter(SERVICE, files=FILES, collector_config=None) as e:
            e.wait_ready()
            r = e.get("/metrics")
            self.assertEqual(r.status, 200)
            self.assertIn('quill_disk_bytes_free{file_path="%s/big"} 1e+06' % e.dir, r.text)
            p = subprocess.run([PROMTOOL, "check", "metrics"], input=r.body, capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())
            # The same exposition, compressed, is what a gzip-asking client gets.
            z = e.get("/metrics", headers={"Accept-Encoding": "gzip"})
            self.assertEqual(z.header("Content-Encoding"), "gzip")
            self.assertEqual(gzip.decompress(z.body), r.body)


    def test_promtool_accepts_a_colon_in_a_label_name(self):
        # A ":" is valid in metric names only: the label name is escaped in
        # every scheme that escapes, and the reply stays readable.
        service = harness.service("warn", """entities:
  - file: {dir}/a
    name: x
    help: A gauge with a colon in a label name.
    labels: {"a:b": "1"}
""")
        with Exporter(service, files={"a": "7"}, collector_config=None) as e:
            e.wait_ready()
            for scheme, line in [("underscores", 'quill_x{a_b="1"} 7\n'), ("dots", 'quill_x{a__b="1"} 7\n'),
                                 ("values", 'quill_x{U__a_3a_b="1"} 7\n')]:
                with self.subTest(scheme=scheme):
                    r = e.get("/metrics", headers={"Accept": "text/plain;version=0.0.4;escaping=" + scheme})
                    self.assertEqual(r.status, 200)
                    self.assertIn(line, r.text)
                    p = subprocess.run([PROMTOOL, "check", "metrics"], input=r.body, capture_output=True, timeout=60)
                    self.assertEqual(p.returncode, 0, r.text + p.stdout.decode() + p.stderr.decode())


class RealPrometheus(unittest.TestCase):
    def check_scrapes(self, flags):
        with Exporter(SERVICE, files=FILES, collector_config=None) as e:
            e.wait_ready()
            recorder = HeaderRecorder()
            prom = Prometheus([("quill", "127.0.0.1:%d" % e.port), ("recorder", "127.0.0.1:%d" % recorder.port)],
                              flags)
            try:
                up = poll(lambda: [t for t in prom.targets()
                                   if t["labels"]["job"] == "quill" and t["health"] == "up"])
                self.assertTrue(up, "target never up: %s\n%s" % (prom.targets(), prom.output()))
                temps = poll(lambda: series_by_labels(prom.query("quill_cpu_temp")))
                d = e.dir
                self.assertEqual(temps, {
                    (("__name__", "quill_cpu_temp"), ("file_path", d + "/temp"), ("site", 'lab "A"'),
                     ("zone", "cpu0")): "41.5",
                    (("__name__", "quill_cpu_temp"), ("file_path", d + "/temp2"), ("site", "lab B"),
                     ("zone", "cpu1")): "-3e-07",
                })
                self.assertEqual(list(series_by_labels(prom.query("quill_disk_bytes_free")).values()), ["1000000"])
                self.assertEqual(list(series_by_labels(prom.query("quill_limit")).values()), ["-Inf"])
                self.assertEqual(list(series_by_labels(prom.query("quill_ratio")).values()), ["NaN"])
                self.assertEqual(list(series_by_labels(prom.query("quill_hexed")).values()), ["0.25"])
                help_ = prom.api("metadata", metric="quill_disk_bytes_free")
                self.assertEqual(help_["quill_disk_bytes_free"][0]["help"], "Free bytes, with a back\\slash and\na new line.")
                # A changed file shows up in a later scrape.
                e.write("temp", "99")
                changed = poll(lambda: "99" in series_by_labels(prom.query('quill_cpu_temp{zone="cpu0"}')).values())
                self.assertTrue(changed)
                accept = poll(lambda: recorder.accept[-1] if recorder.accept else "")
                return e, accept
            finally:
                prom.close()
                recorder.close()

    def test_status_metrics_reach_prometheus(self):
        with Exporter(SERVICE + "extensions:\n  status_metrics: true\n", files=dict(FILES, nan="not a number"),
                      collector_config=None) as e:
            e.wait_ready()
            prom = Prometheus([("quill", "127.0.0.1:%d" % e.port)])
            try:
                ups = poll(lambda: series_by_labels(prom.query("quillstat_file_up")))
                d = e.dir
                self.assertEqual(ups.get((("__name__", "quillstat_file_up"), ("file", d + "/nan"), ("name", "ratio"))),
                                 "0", ups)
                self.assertEqual(ups.get((("__name__", "quillstat_file_up"), ("file", d + "/big"),
                                          ("name", "disk.bytes-free"))), "1", ups)
                self.assertEqual(len(ups), 6, ups)
                meta = prom.api("metadata", metric="quillstat_file_up")
                self.assertTrue(meta["quillstat_file_up"][0]["help"].startswith("Whether the watched file"), meta)
            finally:
                prom.close()

    def test_scrape_over_tls_with_basic_auth(self):
        web = "{dir}/web.yml"
        with Exporter(SERVICE + "extensions:\n  web_config_file: %s\n" % web, files=FILES, collector_config=None,
                      start=False) as e:
            pki = Pki(e.dir)
            e.write("web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                               "basic_auth_users:\n  alice: %s\n" % SECRET_HASH)
            e.start()
            e.wait_ready()
            job = ("    scheme: https\n    tls_config:\n      ca_file: %s\n"
                   "    basic_auth:\n      username: alice\n      password: secret\n" % pki.path("ca.crt"))
            prom = Prometheus([("quill", "127.0.0.1:%d" % e.port, job)])
            try:
                up = poll(lambda: [t for t in prom.targets() if t["health"] == "up"])
                self.assertTrue(up, "target never up: %s\n%s" % (prom.targets(), prom.output()))
                temps = poll(lambda: series_by_labels(prom.query('quill_cpu_temp{zone="cpu0"}')))
                self.assertEqual(list(temps.values()), ["41.5"])
            finally:
                prom.close()

    def test_text_scrapes(self):
        e, accept = self.check_scrapes([])
        self.assertNotIn("protobuf", accept.split(",")[0])

    def test_protobuf_scrapes(self):
        e, accept = self.check_scrapes(["--enable-feature=native-histograms"])
        # The header that Prometheus sent asks for protocol buffers first, and
        # for it the exporter answers in the delimited protobuf format.
        self.assertTrue(accept.startswith("application/vnd.google.protobuf"), accept)
        with Exporter(SERVICE, files=FILES, collector_config=None) as e2:
            e2.wait_ready()
            r = e2.get("/metrics", headers={"Accept": accept})
            self.assertEqual(r.header("Content-Type"),
                             "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                             "encoding=delimited; escaping=underscores")
            self.assertIn(b"quill_cpu_temp", r.body)

    def test_rate_limited_scrapes_fail_and_recover(self):
        with Exporter(SERVICE, files=FILES, collector_config=None,
                      args=["--config", "{dir}/quillstat.yaml", "--use_ratelimit", "--rate_limit_size=1",
                            "--rate_limit_interval=2500ms"]) as e:
            e.wait_ready()
            prom = Prometheus([("quill", "127.0.0.1:%d" % e.port)])
            try:
                def state():
                    return [(t["health"], t["lastError"]) for t in prom.targets()]
                seen_fail = poll(lambda: [s for s in state() if s[0] == "down" and "429" in s[1]])
                self.assertTrue(seen_fail, "no refused scrape seen: %s" % state())
                seen_up = poll(lambda: [s for s in state() if s[0] == "up"])
                self.assertTrue(seen_up, "target never recovered: %s" % state())
            finally:
                prom.close()


if __name__ == "__main__":
    harness.main()
