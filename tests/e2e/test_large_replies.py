"""Large scrape replies over real HTTP: sent in chunked coding to HTTP/1.1
clients, by length to HTTP/1.0 clients and for HEAD, plain or gzip, and in
every case byte for byte the exposition of the watched files; the
connection stays usable after each."""
import gzip
import socket
import unittest

import harness
import test_tls
from harness import Exporter

ENTITIES = 3000
TEXT = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"


def config(extra=()):
    lines = ["address: 127.0.0.1", "port: {port}", "log:", "  level: warn", "  log_path: {log}",
             "path_as_label_enabled: true"] + list(extra) + ["entities:"]
    for i in range(ENTITIES):
        lines += ["  - file: {dir}/f/%04d" % i, "    name: big_%04d" % i, "    help: Watched file %d." % i,
                  "    labels: {zone: \"z%d\"}" % (i % 7)]
    return "\n".join(lines) + "\n"


def files():
    return {"f/%04d" % i: "%d.5\n" % (i * 37) for i in range(ENTITIES)}


def expected(d):
    out = []
    for i in range(ENTITIES):
        name = "quill_big_%04d" % i
        out.append("# HELP %s Watched file %d.\n# TYPE %s gauge\n" % (name, i, name))
        out.append('%s{file_path="%s/f/%04d",zone="z%d"} %d.5\n' % (name, d, i, i % 7, i * 37))
    return "".join(out).encode()


class Conn:
    """One connection that sends raw requests and reads replies whole,
    decoding chunked bodies by hand."""

    def __init__(self, port, rcvbuf=0, read_size=65536):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            # Set before connecting, so that the window stays small.
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.settimeout(20)
        self.s.connect(("127.0.0.1", port))
        self.read_size = read_size
        self.buf = b""

    def close(self):
        self.s.close()

    def _more(self):
        data = self.s.recv(self.read_size)
        if not data:
            raise AssertionError("connection closed mid-reply")
        self.buf += data

    def _line(self):
        while b"\r\n" not in self.buf:
            self._more()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _take(self, n):
        while len(self.buf) < n:
            self._more()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def ask(self, method="GET", version="HTTP/1.1", headers=()):
        req = "%s /metrics %s\r\nHost: x\r\n" % (method, version)
        req += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        self.s.sendall(req.encode())
        status = self._line().decode()
        fields = []
        while True:
            line = self._line().decode()
            if not line:
                break
            k, v = line.split(":", 1)
            fields.append((k.strip().lower(), v.strip()))
        head = dict(fields)
        self.assertOneEach(fields)
        body, chunks = b"", 0
        if method == "HEAD":
            pass
        elif head.get("transfer-encoding") == "chunked":
            while True:
                size = int(self._line(), 16)
                data = self._take(size + 2)
                if data[-2:] != b"\r\n":
                    raise AssertionError("a chunk does not end in CRLF")
                body += data[:-2]
                if size == 0:
                    break
                chunks += 1
        else:
            body = self._take(int(head["content-length"]))
        return status, head, body, chunks

    @staticmethod
    def assertOneEach(fields):
        names = [k for k, _ in fields]
        if len(names) != len(set(names)):
            raise AssertionError("a header field twice: %r" % fields)


class LargeReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.e = Exporter(config(), files=files())
        cls.e.wait_ready()
        cls.want = expected(cls.e.dir)

    @classmethod
    def tearDownClass(cls):
        cls.e.close()

    def conn(self):
        c = Conn(self.e.port)
        self.addCleanup(c.close)
        return c

    def test_http11_gets_chunks_that_join_to_the_exposition(self):
        c = self.conn()
        for encoding in ("", "gzip", ""):
            with self.subTest(encoding=encoding):
                status, head, body, chunks = c.ask(headers=[("Accept-Encoding", encoding)] if encoding else [])
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(head.get("transfer-encoding"), "chunked")
                self.assertNotIn("content-length", head)
                self.assertEqual(head["content-type"], TEXT)
                self.assertIn("date", head)
                if encoding:
                    self.assertEqual(head["content-encoding"], "gzip")
                    self.assertEqual(gzip.decompress(body), self.want)
                else:
                    self.assertNotIn("content-encoding", head)
                    self.assertEqual(body, self.want)
                    # Bounded pieces: a body this size comes in several.
                    self.assertGreater(chunks, 3)

    def test_a_slow_reader_gets_it_all(self):
        # A small window fills at once: the server sends the rest as the
        # client takes it, chunk after chunk.
        c = Conn(self.e.port, rcvbuf=4096, read_size=1024)
        self.addCleanup(c.close)
        for encoding in ("gzip", ""):
            with self.subTest(encoding=encoding):
                _, head, body, _ = c.ask(headers=[("Accept-Encoding", encoding)] if encoding else [])
                self.assertEqual(head.get("transfer-encoding"), "chunked")
                self.assertEqual(gzip.decompress(body) if encoding else body, self.want)

    def test_http10_gets_the_whole_body_by_length(self):
        for keep in (True, False):
            with self.subTest(keep_alive=keep):
                c = self.conn()
                hdrs = [("Connection", "keep-alive")] if keep else []
                for encoding in ("", "gzip"):
                    status, head, body, _ = c.ask(version="HTTP/1.0",
                                                  headers=hdrs + ([("Accept-Encoding", encoding)] if encoding else []))
                    self.assertEqual(status, "HTTP/1.0 200 OK")
                    self.assertNotIn("transfer-encoding", head)
                    self.assertEqual(int(head["content-length"]), len(body))
                    self.assertEqual(gzip.decompress(body) if encoding else body, self.want)
                    if not keep:
                        # Without keep-alive the server closes after the reply.
                        self.assertEqual(c.s.recv(1), b"")
                        break
                    self.assertEqual(head.get("connection"), "keep-alive")

    def test_head_names_the_length_and_sends_no_body(self):
        c = self.conn()
        status, head, _, _ = c.ask(method="HEAD")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(int(head["content-length"]), len(self.want))
        self.assertNotIn("transfer-encoding", head)
        # Nothing follows the head: the next reply on the connection is whole.
        _, _, body, _ = c.ask()
        self.assertEqual(body, self.want)

    def test_python_client_reads_it_as_before(self):
        r = self.e.get("/metrics")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, self.want)
        r = self.e.get("/metrics", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(gzip.decompress(r.body), self.want)

    def test_over_tls(self):
        # Over TLS the connection's strand writes every chunk.
        with Exporter(config(["extensions:", "  web_config_file: {dir}/web.yml"]), files=files(),
                      start=False) as e:
            pki = test_tls.Pki(e.dir)
            e.write("web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n")
            e.start()
            e.wait_ready()
            want = expected(e.dir)
            ctx = pki.client_context()
            for encoding in ("", "gzip"):
                with self.subTest(encoding=encoding):
                    r = test_tls.tls_request(e.port, ctx, headers={"Accept-Encoding": encoding} if encoding else {})
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("Transfer-Encoding"), "chunked")
                    self.assertEqual(gzip.decompress(r.body) if encoding else r.body, want)

    def test_small_reply_keeps_its_length(self):
        with Exporter(config().split("entities:")[0] + "entities:\n  - {file: \"{dir}/a\", name: small}\n",
                      files={"a": "7"}) as e:
            e.wait_ready()
            c = Conn(e.port)
            try:
                _, head, body, _ = c.ask()
            finally:
                c.close()
            self.assertNotIn("transfer-encoding", head)
            self.assertEqual(body, ('# HELP quill_small \n# TYPE quill_small gauge\n'
                                    'quill_small{file_path="%s/a"} 7\n' % e.dir).encode())
            self.assertEqual(int(head["content-length"]), len(body))


if __name__ == "__main__":
    harness.main()
