"""The packaged Grafana dashboard: its JSON loads, its variables and every
panel's query parse and return series when run against a real Prometheus
that scrapes the exporter with its status metrics and reloading on."""
import json
import os
import re
import unittest

import harness
from harness import Exporter
from real_clients import Prometheus, poll

DASHBOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "grafana",
                         "quillstat-dashboard.json")

SERVICE = harness.service("info", """entities:
  - file: {dir}/temp
    name: cpu_temp
    help: CPU temperature in degrees.
  - file: {dir}/gone
    name: gone
    help: A file that is not there.
extensions:
  status_metrics: true
  process_metrics: true
  reload_on_sighup: true
""")


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DASHBOARD) as f:
            cls.dash = json.load(f)

    def test_shape(self):
        names = [v["name"] for v in self.dash["templating"]["list"]]
        self.assertEqual(names, ["datasource", "job", "instance"])
        ids = [p["id"] for p in self.dash["panels"]]
        self.assertEqual(len(ids), len(set(ids)))
        for p in self.dash["panels"]:
            with self.subTest(panel=p["title"]):
                self.assertTrue(p["targets"])
                for t in p["targets"]:
                    self.assertIn('job=~"$job"', t["expr"])
                    self.assertIn('instance=~"$instance"', t["expr"])

    def test_every_query_returns_series_from_a_real_prometheus(self):
        with Exporter(SERVICE, files={"temp": "41.5\n"}, collector_config=None) as e:
            e.wait_ready()
            target = "127.0.0.1:%d" % e.port
            prom = Prometheus([("quillstat", target)])
            try:
                self.assertTrue(poll(lambda: prom.query("quillstat_build_info")), prom.output())
                # The variables, as Grafana asks for label values.
                for v in self.dash["templating"]["list"][1:]:
                    m = re.fullmatch(r"label_values\((.*), (\w+)\)", v["query"]["query"])
                    match = m.group(1).replace("$job", "quillstat")
                    values = prom.api("label/%s/values" % m.group(2), **{"match[]": match})
                    self.assertEqual(values, ["quillstat" if m.group(2) == "job" else target], v["name"])
                for p in self.dash["panels"]:
                    for t in p["targets"]:
                        expr = t["expr"].replace("$job", "quillstat").replace("$instance", target)
                        with self.subTest(panel=p["title"], expr=expr):
                            self.assertTrue(poll(lambda: prom.query(expr)), expr)
            finally:
                prom.close()


if __name__ == "__main__":
    harness.main()
