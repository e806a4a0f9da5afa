"""The landing page, the icon, the health endpoint and unknown paths."""
import html.parser
import re
import socket
import struct
import unittest

import harness
from harness import Exporter

SERVICE = harness.SERVICE_DEBUG

HEALTH = b'{"status":"ok","message":"quillstat is running normally."}\n'


class PageParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.stack = []
        self.title = self.h1 = None
        self.links = []      # (href, text) of the a elements inside li
        self.head = []       # (tag, attrs) of meta and link elements inside head
        self.version = None
        self.text = {}
        self._href = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in ("meta", "link") and "head" in self.stack:
            self.head.append((tag, attrs))
            return
        self.stack.append(tag)
        if tag == "a":
            self._href = attrs.get("href")
            self.links.append([self._href, ""])
        if tag == "p" and attrs.get("class") == "version":
            self.version = ""

    def handle_endtag(self, tag):
        if self.stack and self.stack[-1] == tag:
            self.stack.pop()

    def handle_data(self, data):
        if not self.stack:
            return
        top = self.stack[-1]
        if top == "title":
            self.title = (self.title or "") + data
        elif top == "h1":
            self.h1 = (self.h1 or "") + data
        elif top == "a" and "li" in self.stack and "ul" in self.stack:
            self.links[-1][1] += data
        elif top == "p" and self.version is not None:
            self.version += data


def parse(body):
    p = PageParser()
    p.feed(body.decode("utf-8"))
    p.close()
    return p


class Landing(unittest.TestCase):
    def check_page(self, r, metrics_path):
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=UTF-8")
        self.assertTrue(r.body.startswith(b"\n<!DOCTYPE html>"), r.body[:40])
        p = parse(r.body)
        self.assertEqual(p.title, "quillstat")
        self.assertEqual(p.h1, "quillstat")
        self.assertEqual([tuple(l) for l in p.links], [(metrics_path, "Metrics"), ("/healthz", "Health Check")])
        self.assertEqual(p.version, "Version: " + harness.VERSION)
        self.assertEqual(p.head, [
            ("meta", {"charset": "UTF-8"}),
            ("meta", {"name": "viewport", "content": "width=device-width, initial-scale=1.0"}),
            ("link", {"rel": "icon", "type": "image/x-icon", "href": "/favicon.ico"}),
        ])
        self.assertIn(b"<style>", r.body)
        # The built-in style sheet: the page's gradient colours.
        self.assertIn(b"#6e7dff", r.body)
        self.assertIn(b"#00b5e2", r.body)

    def test_page_with_default_metrics_path(self):
        with Exporter(SERVICE) as e:
            e.wait_ready()
            first = e.get("/")
            self.check_page(first, "/metrics")
            for method, path in [("GET", "/?x=1"), ("POST", "/"), ("PUT", "/?a=b&c")]:
                with self.subTest(method=method, path=path):
                    r = e.get(path, method=method)
                    self.check_page(r, "/metrics")
                    self.assertEqual(r.body, first.body)
            r = e.get("/", method="HEAD")
            self.assertEqual((r.status, r.body), (200, b""))
            self.assertEqual(r.header("Content-Type"), "text/html; charset=UTF-8")
            self.assertEqual(e.stop(), 0)

    def test_page_links_the_configured_metrics_path(self):
        with Exporter(SERVICE + "metricsPath: /m\n") as e:
            e.wait_ready()
            self.check_page(e.get("/"), "/m")
            self.assertEqual(e.get("/m").status, 200)

    def test_unknown_paths_are_404(self):
        with Exporter(SERVICE) as e:
            e.wait_ready()
            for method, path in [("GET", "/index.html"), ("GET", "/healthz/"), ("GET", "/nothing"),
                                 ("POST", "/nothing"), ("GET", "/favicon.ico/x"), ("GET", "/metricsx")]:
                with self.subTest(method=method, path=path):
                    r = e.get(path, method=method)
                    self.assertEqual(r.status, 404)
                    self.assertEqual(r.body, b"404 page not found\n")
                    self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                    self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
            e.stop()
            # Nothing is logged for a 404.
            self.assertFalse([m for _, m in harness.log_entries(e.log()) if "404" in m or "nothing" in m])


class Icon(unittest.TestCase):
    def test_icon_bytes(self):
        with Exporter(SERVICE) as e:
            e.wait_ready()
            r = e.get("/favicon.ico")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), "image/x-icon")
            self.assertEqual(e.get("/favicon.ico", method="POST").body, r.body)
        ico = r.body
        self.assertEqual(len(ico), 4286)
        self.assertEqual(ico[:8], bytes([0, 0, 1, 0, 1, 0, 32, 32]))
        reserved, kind, count = struct.unpack_from("<HHH", ico, 0)
        self.assertEqual((reserved, kind, count), (0, 1, 1))
        w, h, colours, res, planes, bpp, size, offset = struct.unpack_from("<BBBBHHII", ico, 6)
        self.assertEqual((w, h, colours, res, planes, bpp, size, offset), (32, 32, 0, 0, 1, 32, 4264, 22))
        self.assertEqual(offset + size, len(ico))
        (hsize, bw, bh, bplanes, bbpp, compression, image_size, xppm, yppm, used, important) = \
            struct.unpack_from("<IiiHHIIiiII", ico, 22)
        self.assertEqual((hsize, bw, bh, bplanes, bbpp, compression, image_size, xppm, yppm, used, important),
                         (40, 32, 64, 1, 32, 0, 4096, 8504, 8504, 0, 0))
        pixels = ico[62:62 + 4096]
        mask = ico[62 + 4096:]
        self.assertEqual(len(mask), 128)
        alphas = set()
        for i in range(0, 4096, 4):
            b, g, r_, a = pixels[i:i + 4]
            alphas.add(a)
            if a:
                self.assertEqual((r_, g, b), (0, 68, 217), i)
        self.assertIn(0, alphas)  # a transparent background
        self.assertGreater(len(alphas - {0}), 1)  # drawn with varying alpha


class Health(unittest.TestCase):
    def test_health_for_any_method(self):
        with Exporter(SERVICE) as e:
            e.wait_ready()
            for method in ["GET", "POST", "PUT", "DELETE"]:
                with self.subTest(method=method):
                    r = e.get("/healthz", method=method)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("Content-Type"), "application/json")
                    self.assertEqual(r.body, HEALTH)
            r = e.get("/healthz?verbose=1")
            self.assertEqual((r.status, r.body), (200, HEALTH))
            r = e.get("/healthz", method="HEAD")
            self.assertEqual((r.status, r.body), (200, b""))
            self.assertEqual(e.stop(), 0)

    def test_health_with_a_custom_metrics_path(self):
        with Exporter(SERVICE + "metricsPath: /healthz/x\n") as e:
            e.wait_ready()
            self.assertEqual(e.get("/healthz").body, HEALTH)
            self.assertEqual(e.get("/healthz/x").status, 200)


STATUS_LINE = re.compile(rb"^HTTP/1\.[01] ([1-9][0-9][0-9]) [^\r\n]*$")


class StrictConnection:
    """One kept-alive connection that reads replies strictly: a status line
    HTTP/1.x NNN, header lines, a body of exactly Content-Length bytes (none
    for HEAD), and no byte that belongs to no reply."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError("connection closed in a reply: %r" % self.buf[:200])
        self.buf += data

    def exchange(self, method, path, headers=()):
        req = "%s %s HTTP/1.1\r\nHost: x\r\n" % (method, path) + "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        self.sock.sendall(req.encode())
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        m = STATUS_LINE.match(lines[0])
        if not m:
            raise AssertionError("not a status line: %r" % lines[0][:200])
        fields = {}
        for line in lines[1:]:
            name, sep, value = line.partition(b":")
            if not sep or not re.fullmatch(rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+", name):
                raise AssertionError("not a header line: %r" % line[:200])
            fields.setdefault(name.decode().lower(), value.strip().decode())
        length = int(fields["content-length"])
        body = b""
        if method != "HEAD":
            while len(self.buf) < length:
                self._fill()
            body, self.buf = self.buf[:length], self.buf[length:]
        return int(m.group(1)), fields, body

    def expect_nothing_left(self):
        self.sock.setblocking(False)
        try:
            self.buf += self.sock.recv(65536)
        except BlockingIOError:
            pass
        finally:
            self.sock.setblocking(True)
        if self.buf:
            raise AssertionError("bytes after the last reply: %r" % self.buf[:200])


class Framing(unittest.TestCase):
    def test_head_then_get_on_one_connection_for_every_route(self):
        """A HEAD reply has no body: body bytes sent after it would be read as
        the start of the next reply on the same connection."""
        config = SERVICE + "entities:\n  - {file: \"{dir}/a\", name: alpha, help: Alpha.}\n"
        with Exporter(config, files={"a": "1"}) as e:
            e.wait_ready()
            conn = StrictConnection(e.port)
            try:
                for path, status, headers in [("/metrics", 200, ()), ("/metrics", 200, [("Accept-Encoding", "gzip")]),
                                              ("/healthz", 200, ()), ("/", 200, ()), ("/favicon.ico", 200, ()),
                                              ("/nothing", 404, ()), ("/a/../healthz", 301, ())]:
                    with self.subTest(path=path, headers=headers):
                        hs, hf, hb = conn.exchange("HEAD", path, headers)
                        gs, gf, gb = conn.exchange("GET", path, headers)
                        self.assertEqual((hs, gs), (status, status))
                        self.assertTrue(gb)
                        self.assertEqual(hf["content-length"], str(len(gb)))
                        for name in ("content-type", "content-encoding", "location"):
                            self.assertEqual(hf.get(name), gf.get(name), name)
                conn.expect_nothing_left()
            finally:
                conn.close()
            self.assertEqual(e.stop(), 0)


if __name__ == "__main__":
    harness.main()
