"""The status page (/status) and its JSON form (/status.json), opt-in through
extensions: {status_page: true}."""
import html
import html.parser
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness
from harness import Exporter

SERVICE = harness.SERVICE_DEBUG

ON = SERVICE + "extensions:\n  status_page: true\n"

SCRIPT_FILE = "<script>alert(1)"

ENTITIES = """
entities:
  - file: {dir}/good
    name: good
    help: A good file.
    labels: {zone: "a<b", rack: r1}
  - file: {dir}/missing
    name: missing
  - file: {dir}/bad
    name: bad
  - file: "{dir}/<script>alert(1)"
    name: script
  - file: {dir}/big
    name: big-one
  - file: {dir}/good
    name: ""
  - file: {dir}/binary
    name: binary
"""

FILES = {"good": "42\n", "bad": "abc\n", SCRIPT_FILE: "7\n", "big": "1000000\n", "binary": b"\xff\x01x\n"}

KEYS = ["name", "file", "pattern", "labels", "ok", "value", "error", "read_seconds", "modified_seconds"]


class StatusParser(html.parser.HTMLParser):
    """The rows of the page's table, each a dict from the cell's class to
    its text, and every start tag seen."""

    def __init__(self):
        super().__init__()
        self.tags = []
        self.rows = []
        self.summary = None
        self._cell = None
        self._in_summary = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append(tag)
        if tag == "tr" and "class" in attrs:
            self.rows.append({"class": attrs["class"]})
        elif tag == "td" and self.rows:
            self._cell = attrs.get("class")
            self.rows[-1][self._cell] = ""
        elif tag == "span" and self._cell is not None:
            self.rows[-1].setdefault("marks", []).append(attrs.get("class"))
        elif tag == "p" and attrs.get("class") == "summary":
            self.summary = ""
            self._in_summary = True

    def handle_endtag(self, tag):
        if tag == "td":
            self._cell = None
        if tag == "p":
            self._in_summary = False

    def handle_data(self, data):
        if self._cell is not None:
            self.rows[-1][self._cell] += data
        elif self._in_summary:
            self.summary += data


# What the status page is served with (a reply header, as sent).
POLICY = ("default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; base-uri 'none'; form-action 'none'; "
          "frame-ancestors 'none'")

# Tags that load or run something besides the page itself.
EMBEDDING = {"script", "img", "iframe", "frame", "object", "embed", "form", "base", "video", "audio", "source",
             "svg", "math"}


class TagAttrs(html.parser.HTMLParser):
    """Every start tag with its attributes, in order."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def handle_starttag(self, tag, attrs):
        self.seen.append((tag, dict(attrs)))


def parse(body):
    p = StatusParser()
    p.feed(body.decode("utf-8"))
    p.close()
    return p


def start(config=ON + ENTITIES, **kw):
    e = Exporter(config, files=kw.pop("files", FILES), **kw)
    e.wait_ready()
    return e


class StatusPage(unittest.TestCase):
    def test_each_row_shows_its_value_or_error(self):
        with start() as e:
            r = e.get("/status")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), "text/html; charset=UTF-8")
            p = parse(r.body)
            d = e.dir
            self.assertNotIn("script", p.tags)
            self.assertEqual(p.summary.split(" Page made ")[0], "7 files: 3 read, 4 failed.")
            # The failed rows first, then the ones read, each in
            # configuration order.
            rows = [(row["class"], row["name"], row["file"]) for row in p.rows]
            self.assertEqual(rows, [
                ("failed", "quill_missing", d + "/missing"),
                ("failed", "quill_bad", d + "/bad"),
                ("failed", "", d + "/good"),
                ("failed", "quill_binary", d + "/binary"),
                ("ok", "quill_good", d + "/good"),
                ("ok", "quill_script", d + "/" + SCRIPT_FILE),
                ("ok", "quill_big_one", d + "/big"),
            ])
            missing, bad, unnamed, binary, good, script, big = p.rows
            self.assertEqual(good["labels"], 'rack="r1", zone="a<b"')
            self.assertEqual((good["value"], script["value"], big["value"]), ("42", "7", "1e+06"))
            self.assertEqual(missing["error"], "erroropen %s/missing: no such file or directory" % d)
            self.assertEqual(missing["marks"], ["mark"])
            self.assertEqual(bad["error"], "errorinvalid numeric value: abc")
            self.assertEqual(unnamed["error"], 'error"" is not a valid metric name')
            self.assertEqual(binary["error"], "errorinvalid numeric value: \\xff\\x01x")
            self.assertEqual(missing["modified"], "unknown")
            self.assertRegex(good["modified"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
            for row in p.rows:
                self.assertRegex(row["read"], r"^[0-9.]+(ns|µs|ms|s)$")

    def test_json_matches_the_page_and_the_scrape(self):
        with start() as e:
            page = parse(e.get("/status").body)
            r = e.get("/status.json")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), "application/json")
            self.assertTrue(r.body.endswith(b"]\n"))
            rows = json.loads(r.body.decode("utf-8"))
            self.assertEqual([list(o) for o in rows], [KEYS] * len(rows))
            self.assertEqual(len(rows), len(page.rows))
            # The JSON array keeps configuration order; the page shows the
            # same rows, the failed ones first.
            self.assertEqual([o["name"] for o in rows],
                             ["quill_good", "quill_missing", "quill_bad", "quill_script", "quill_big_one", "",
                              "quill_binary"])
            shown = [o for o in rows if not o["ok"]] + [o for o in rows if o["ok"]]
            for o, row in zip(shown, page.rows):
                with self.subTest(name=o["name"], file=o["file"]):
                    self.assertEqual((o["name"], o["file"]), (row["name"], row["file"]))
                    self.assertEqual(o["ok"], row["class"] == "ok")
                    if o["ok"]:
                        self.assertEqual((o["value"], o["error"]), (row["value"], None))
                    else:
                        self.assertEqual((o["value"], "error" + o["error"]), (None, row["error"]))
                    self.assertIsInstance(o["read_seconds"], float)
            self.assertEqual(rows[0]["labels"], {"rack": "r1", "zone": "a<b"})
            self.assertAlmostEqual(rows[0]["modified_seconds"], os.stat(e.path("good")).st_mtime, places=3)
            self.assertIsNone(rows[1]["modified_seconds"])
            # The markup characters are escaped in the JSON text too.
            self.assertNotIn(b"<", r.body)
            # What the page calls a value is what a scrape publishes.
            scraped = {}
            for line in e.get("/metrics").text.splitlines():
                if line.startswith("quill_"):
                    name, value = line.rsplit(" ", 1)
                    scraped[name.split("{")[0]] = value
            self.assertEqual(scraped, {o["name"]: o["value"] for o in rows if o["ok"]})

    def test_field_and_scale_as_a_scrape_applies_them(self):
        config = ON + """
entities:
  - file: {dir}/fields
    name: second
    field: 2
  - file: {dir}/good
    name: milli
    scale: 0.001
  - file: {dir}/fields
    name: ninth
    field: 9
"""
        with start(config, files={"fields": "1 2.5 3\n", "good": "42\n"}) as e:
            rows = json.loads(e.get("/status.json").body)
            self.assertEqual([(o["name"], o["value"], o["error"]) for o in rows], [
                ("quill_second", "2.5", None),
                ("quill_milli", "0.042", None),
                ("quill_ninth", None, "invalid numeric value: field 9 missing in: 1 2.5 3"),
            ])
            scraped = [line for line in e.get("/metrics").text.splitlines() if line.startswith("quill_")]
            self.assertEqual(scraped, ["quill_milli 0.042", "quill_second 2.5"])

    def test_values_in_key_value_files_and_labels_from_files_as_a_scrape_takes_them(self):
        config = ON + """
entities:
  - file: {dir}/pressure
    name: some_avg10
    line: some
    key: avg10
  - file: {dir}/pressure
    name: full_avg10
    line: full
    key: avg10
  - glob: "{dir}/hwmon*/temp1_input"
    glob_labels: [hwmon]
    label_files: {chip: name}
    name: temp
  - file: {dir}/hwmon0/temp1_input
    label_files: {chip: name}
    name: one
    type: counter
"""
        files = {"pressure": "some avg10=1.65 avg60=0.80\n", "hwmon0/temp1_input": "41\n", "hwmon0/name": "k10\n"}
        with start(config, files=files) as e:
            rows = json.loads(e.get("/status.json").body)
            self.assertEqual([(o["name"], o["labels"], o["value"], o["error"]) for o in rows], [
                ("quill_some_avg10", {}, "1.65", None),
                ("quill_full_avg10", {}, None, 'invalid numeric value: line "full" missing in: some avg10=1.65 '
                                               "avg60=0.80"),
                ("quill_temp", {"chip": "k10", "hwmon": "0"}, "41", None),
                ("quill_one", {"chip": "k10"}, "41", None),
            ])
            scraped = [line for line in e.get("/metrics").text.splitlines() if line.startswith("quill_")]
            self.assertEqual(scraped, ['quill_one{chip="k10"} 41', "quill_some_avg10 1.65",
                                       'quill_temp{chip="k10",hwmon="0"} 41'])

    def test_each_file_a_pattern_matches_is_a_row(self):
        config = ON + """
entities:
  - glob: "{dir}/tree/hwmon*/temp*_input"
    glob_labels: [chip, sensor]
    name: temp
    labels: {site: lab}
    scale: 0.001
  - glob: "{dir}/none/*"
    glob_labels: [file]
    name: nothing
  - file: {dir}/fixed
    name: fixed
"""
        files = {"fixed": "1\n", "tree/hwmon1/temp1_input": "41000\n", "tree/hwmon0/temp2_input": "40500\n",
                 "tree/hwmon0/temp3_input": "oops\n"}
        with start(config, files=files) as e:
            d = e.dir
            pattern = d + "/tree/hwmon*/temp*_input"
            rows = json.loads(e.get("/status.json").body)
            self.assertEqual([(o["file"], o["pattern"], o["labels"], o["value"], o["error"]) for o in rows], [
                (d + "/tree/hwmon0/temp2_input", pattern, {"chip": "0", "sensor": "2", "site": "lab"}, "40.5", None),
                (d + "/tree/hwmon0/temp3_input", pattern, {"chip": "0", "sensor": "3", "site": "lab"}, None,
                 "invalid numeric value: oops"),
                (d + "/tree/hwmon1/temp1_input", pattern, {"chip": "1", "sensor": "1", "site": "lab"}, "41", None),
                (d + "/none/*", d + "/none/*", {}, None, "no file matches the pattern"),
                (d + "/fixed", None, {}, "1", None),
            ])
            self.assertEqual([o["name"] for o in rows], ["quill_temp"] * 3 + ["quill_nothing", "quill_fixed"])
            page = parse(e.get("/status").body)
            self.assertEqual(page.summary.split(" Page made ")[0], "5 files: 3 read, 2 failed.")
            self.assertEqual([row["file"] for row in page.rows], [
                d + "/tree/hwmon0/temp3_input" + "matched by " + pattern,
                d + "/none/*" + "matched by " + d + "/none/*",
                d + "/tree/hwmon0/temp2_input" + "matched by " + pattern,
                d + "/tree/hwmon1/temp1_input" + "matched by " + pattern,
                d + "/fixed",
            ])
            # The same series as the scrape publishes.
            scraped = [line for line in e.get("/metrics").text.splitlines() if line.startswith("quill_")]
            self.assertEqual(scraped, ['quill_fixed 1', 'quill_temp{chip="0",sensor="2",site="lab"} 40.5',
                                       'quill_temp{chip="1",sensor="1",site="lab"} 41'])

    def test_each_read_time_is_the_files_own(self):
        # Files a scrape would read in one batch: each row's time is its own
        # read's, not one figure shared by the batch.
        config = ON + "entities:\n" + "".join("  - file: {dir}/f%d\n    name: f%d\n" % (i, i) for i in range(16))
        with start(config, files={"f%d" % i: "%d\n" % i for i in range(16)}) as e:
            for path in ["/status.json", "/status"]:
                with self.subTest(path=path):
                    if path == "/status.json":
                        times = [o["read_seconds"] for o in json.loads(e.get(path).body)]
                    else:
                        times = [row["read"] for row in parse(e.get(path).body).rows]
                    self.assertEqual(len(times), 16)
                    self.assertGreater(len(set(times)), 1, times)

    def test_reads_afresh_and_logs_nothing(self):
        with start() as e:
            e.get("/metrics")
            before = e.log()
            first = json.loads(e.get("/status.json").body)
            e.write("good", "43\n")
            e.write("missing", "1\n")
            second = json.loads(e.get("/status.json").body)
            self.assertEqual((first[0]["value"], second[0]["value"]), ("42", "43"))
            self.assertEqual((first[1]["ok"], second[1]["value"]), (False, "1"))
            for _ in range(3):
                self.assertEqual(e.get("/status").status, 200)
            self.assertEqual(e.log(), before)
            # A scrape still logs what it leaves out.
            e.get("/metrics")
            self.assertIn("Error reading %s/bad: invalid numeric value: abc" % e.dir, e.log()[len(before):])

    def test_head_and_other_methods(self):
        with start() as e:
            for path, kind in [("/status", "text/html; charset=UTF-8"), ("/status.json", "application/json")]:
                with self.subTest(path=path):
                    r = e.get(path, method="HEAD")
                    self.assertEqual((r.status, r.body, r.header("Content-Type")), (200, b"", kind))
                    self.assertEqual(e.get(path, method="POST").status, 200)
                    self.assertEqual(e.get(path + "?x=1").status, 200)
                    self.assertEqual(e.get(path + "/").status, 404)

    def test_served_as_documents_that_run_nothing(self):
        with start() as e:
            for path in ["/status", "/status.json"]:
                for method in ["GET", "HEAD"]:
                    with self.subTest(path=path, method=method):
                        r = e.get(path, method=method)
                        self.assertEqual(r.status, 200)
                        self.assertEqual(r.header("Content-Security-Policy"), POLICY)
                        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
            # The policy fits the page: an inline style sheet, its icon, and
            # nothing else that loads or runs.
            tags = TagAttrs()
            tags.feed(e.get("/status").body.decode("utf-8"))
            self.assertEqual(sorted({t for t, _ in tags.seen} & EMBEDDING), [])
            self.assertEqual([a for t, a in tags.seen if t == "link"],
                             [{"rel": "icon", "type": "image/x-icon", "href": "/favicon.ico"}])
            self.assertEqual([t for t, a in tags.seen if any(k.startswith("on") or k == "src" for k in a)], [])

    def test_other_pages_keep_their_headers(self):
        # The landing page, the icon and the health endpoint are served as
        # they are without the page: no policy, no nosniff.
        with start(SERVICE + ENTITIES) as off, start() as on:
            for path in ["/", "/favicon.ico", "/healthz"]:
                with self.subTest(path=path):
                    a, b = off.get(path), on.get(path)
                    self.assertEqual([k for k, _ in b.headers], ["Content-Type", "Content-Length", "Date"])
                    self.assertEqual(b.header("Content-Type"), a.header("Content-Type"))
                    if path != "/":  # the landing page links the status page when it is on
                        self.assertEqual(b.body, a.body)

    def test_landing_page_links_the_page(self):
        with start(SERVICE + ENTITIES) as off, start() as on:
            a, b = off.get("/").text, on.get("/").text
            health = '<li><a href="/healthz">Health Check</a></li>\n        '
            self.assertIn(health, a)
            self.assertNotIn("/status", a)
            self.assertEqual(b, a.replace(health, health + '<li><a href="/status">Status</a></li>\n        '))

    def test_not_rate_limited(self):
        args = ["--config", "{dir}/quillstat.yaml", "--use_ratelimit", "--rate_limit_size", "1",
                "--rate_limit_interval", "1h"]
        with start(args=args) as e:
            self.assertEqual(e.get("/metrics").status, 200)
            self.assertEqual(e.get("/metrics").status, 429)
            for path in ["/status", "/status.json"] * 3:
                self.assertEqual(e.get(path).status, 200, path)
            self.assertEqual(e.get("/metrics").status, 429)

    def test_shows_the_configuration_in_service_after_a_reload(self):
        config = ON + "  reload_on_sighup: true\n"
        with start(config, collector_config="entities:\n  - file: {dir}/good\n    name: first\n") as e:
            self.assertEqual([o["name"] for o in json.loads(e.get("/status.json").body)], ["quill_first"])
            with open(e.collector_path, "w") as f:
                f.write("entities:\n  - file: %s/bad\n    name: second\n  - file: %s/big\n    name: third\n"
                        % (e.dir, e.dir))
            e.send_signal(signal.SIGHUP)
            rows = harness.wait_for(lambda: (lambda r: r if len(r) == 2 else None)(
                json.loads(e.get("/status.json").body)))
            self.assertIsNotNone(rows, "the page still shows the old configuration")
            self.assertEqual([(o["name"], o["value"]) for o in rows],
                             [("quill_second", None), ("quill_third", "1e+06")])
            self.assertEqual(e.stop(), 0)

    def test_no_files(self):
        with start(ON) as e:
            self.assertEqual(e.get("/status.json").body, b"[]\n")
            self.assertEqual(parse(e.get("/status").body).rows, [])

    def test_metrics_path_cannot_take_the_pages(self):
        for mp in ["/status", "/status.json"]:
            with self.subTest(mp=mp):
                with Exporter(ON + "metricsPath: %s\n" % mp + ENTITIES, files=FILES) as e:
                    self.assertEqual(e.wait(), 1)
                    last = e.stderr.decode().splitlines()[-1]
                    self.assertIn('invalid metrics path "%s": it must begin with "/" and must not be "/", '
                                  '"/healthz", "/favicon.ico", "/status" or "/status.json"' % mp, last)
                # Without the page the path is a metrics path like any other.
                with start(SERVICE + "metricsPath: %s\n" % mp + ENTITIES) as e:
                    self.assertIn("quill_good", e.get(mp).text)


class Off(unittest.TestCase):
    def test_off_by_default(self):
        # Without the key both paths are unknown paths, byte for byte.
        with start(SERVICE + ENTITIES) as e:
            unknown = e.get("/nothing")
            for path in ["/status", "/status.json"]:
                for method in ["GET", "HEAD", "POST"]:
                    with self.subTest(path=path, method=method):
                        r = e.get(path, method=method)
                        ref = e.get("/nothing", method=method)
                        self.assertEqual(r.status, 404)
                        self.assertEqual(r.body, ref.body)
                        self.assertEqual([(k, v) for k, v in r.headers if k != "Date"],
                                         [(k, v) for k, v in ref.headers if k != "Date"])
            self.assertEqual(unknown.body, b"404 page not found\n")
            self.assertNotIn(b"/status", e.get("/").body)

    def test_status_page_false_is_off(self):
        with start(SERVICE + "extensions:\n  status_page: false\n" + ENTITIES) as e:
            self.assertEqual(e.get("/status").status, 404)
            self.assertEqual(e.get("/status.json").status, 404)


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


# A frame of the given width that shows a copy of the page (the page itself
# holds no script) and, once it is laid out, writes into the document how
# wide the page's content is against the frame's viewport, and which elements
# reach beyond it. A frame, because a headless window has a minimum width.
MEASURE = """<!DOCTYPE html>
<html><body style="margin:0">
<script>
function measure(frame) {
  var doc = frame.contentDocument, root = doc.documentElement, width = root.clientWidth, over = [];
  doc.querySelectorAll("body *").forEach(function (el) {
    var r = el.getBoundingClientRect();
    if (r.right > width + 1 || r.left < -1) over.push(el.tagName + "." + el.className);
  });
  // Each file cell: how many characters of its font a line holds, and on
  // how many lines its path stands.
  var files = [];
  doc.querySelectorAll("td.file").forEach(function (td) {
    var probe = doc.createElement("span"), style = frame.contentWindow.getComputedStyle(td);
    probe.textContent = "0000000000";
    probe.style.whiteSpace = "nowrap";
    td.appendChild(probe);
    var charWidth = probe.getBoundingClientRect().width / 10;
    td.removeChild(probe);
    var inner = td.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    // The path is the cell's own text (a pattern it matched has an element
    // of its own); a line begins where a character stands lower than the
    // one before it.
    var range = doc.createRange(), path = "", starts = [], top = null;
    td.childNodes.forEach(function (text) {
      if (text.nodeType !== Node.TEXT_NODE) return;
      for (var i = 0; i < text.length; ++i) {
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        var r = range.getBoundingClientRect();
        if (top !== null && r.top > top + 1) starts.push(path.length);
        top = r.top;
        path += text.data[i];
      }
    });
    files.push({text: path, chars: Math.floor(inner / charWidth + 0.01), breaks: starts});
  });
  var out = document.createElement("pre");
  out.id = "measure";
  out.textContent = JSON.stringify({width: width, scroll: root.scrollWidth, over: over, files: files});
  document.body.appendChild(out);
}
</script>
<iframe style="border:0;width:%dpx;height:8000px" onload="measure(this)" srcdoc="%s"></iframe>
</body></html>
"""


@unittest.skipIf(chromium() is None, "chromium is not installed")
class Rendering(unittest.TestCase):
    def measure(self, page, width):
        with tempfile.TemporaryDirectory(prefix="quill-chromium-") as d:
            copy = os.path.join(d, "frame.html")
            with open(copy, "w") as f:
                f.write(MEASURE % (width, html.escape(page.decode("utf-8"))))
            p = subprocess.run([chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                "--user-data-dir=" + os.path.join(d, "profile"), "--window-size=1600,900",
                                "--dump-dom", "file://" + copy],
                               capture_output=True, timeout=180)
            dom = p.stdout.decode("utf-8", "replace")
            start_tag = dom.find('<pre id="measure">')
            self.assertGreaterEqual(start_tag, 0, p.stderr.decode("utf-8", "replace")[-2000:])
            text = dom[start_tag + len('<pre id="measure">'):dom.index("</pre>", start_tag)]
            return json.loads(html.unescape(text))

    def test_no_horizontal_overflow(self):
        # A long path without a break opportunity and a long error are the
        # usual culprits.
        long_name = "x" * 120
        config = ON + ENTITIES + "  - file: {dir}/%s\n    name: long\n    labels: {a: %s}\n" % (long_name, "y" * 80)
        files = dict(FILES)
        files[long_name] = "not a number " * 20
        with start(config, files=files) as e:
            page = e.get("/status").body
        for width in (360, 800, 1280):
            with self.subTest(width=width):
                m = self.measure(page, width)
                self.assertEqual(m["width"], width, m)
                self.assertLessEqual(m["scroll"], m["width"], m)
                self.assertEqual(m["over"], [], m)

    def test_paths_keep_a_readable_width(self):
        # Long paths of many parts beside a long error and labels: at any
        # width the file column holds a readable line of path, and a path
        # breaks after a slash rather than within a part.
        parts = ["sys", "devices", "platform", "coretemp.0", "hwmon", "hwmon3", "subsystem", "device"]
        deep = "/".join(parts)
        config = ON + ENTITIES + ("  - file: {dir}/%s/temp1_input\n    name: deep\n"
                                  "    labels: {chip: coretemp, sensor: package, zone: %s}\n" % (deep, "z" * 30))
        files = dict(FILES)
        files[deep + "/temp1_input"] = "not a number " * 12
        with start(config, files=files) as e:
            page = e.get("/status").body
            path = e.dir + "/" + deep + "/temp1_input"
        for width in (360, 800, 1024, 1280):
            with self.subTest(width=width):
                m = self.measure(page, width)
                self.assertEqual(m["over"], [], m)
                self.assertLessEqual(m["scroll"], m["width"], m)
                self.assertEqual(len(m["files"]), 8, m)
                for f in m["files"]:
                    self.assertGreaterEqual(f["chars"], 24, m)
                row = [f for f in m["files"] if f["text"] == path]
                self.assertEqual(len(row), 1, m)
                self.assertEqual([path[i - 1] for i in row[0]["breaks"]], ["/"] * len(row[0]["breaks"]), m)


if __name__ == "__main__":
    harness.main()
