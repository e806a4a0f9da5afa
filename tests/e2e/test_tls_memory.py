"""TLS connections and the service's memory: several requests on one kept-
alive TLS connection (pipelined ones too) and its close with close_notify;
what idle TLS connections hold; and that a burst of TLS clients is given
back once they have gone. The memory bounds are far from what the service
takes, and nothing is timed: the connections are held open by the test,
and the return of memory after the burst is waited for with a generous
bound."""
import os
import socket
import unittest

import harness
from harness import Exporter, wait_for
from test_tls import SERVICE, Pki, tls_request

WEB = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
REQUEST = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# A request of 64 bytes: 64 of them fill the server's first read of a
# connection exactly, and the rest of a longer record waits in the TLS
# library, not in the socket.
PADDED = REQUEST[:-2] + b"X: " + b"x" * (64 - len(REQUEST) - 5) + b"\r\n\r\n"
assert len(PADDED) == 64
MIB = 1024 * 1024

# Connections in the burst, below the service's connection cap (512).
BURST = 500
# What an idle TLS connection that has had its reply may hold: its TLS
# session and the server's own state of the connection, some kilobytes;
# record buffers kept for it would make it several times as much.
IDLE_CONNECTION_BYTES = 48 * 1024
# Once the burst is over, the resident set comes back to within this much of
# what it was before, and by at least half of what the burst took. What
# stays is heap pages that small objects kept for later connections pin
# (about a quarter of what the burst took); without giving memory back,
# everything stays.
AFTER_BURST_MARGIN = 8 * MIB


def sanitized():
    """Whether the binary runs under a sanitizer, whose allocator keeps
    freed memory for itself: resident memory then tells nothing."""
    with open(harness.BIN, "rb") as f:
        data = f.read()
    return b"AddressSanitizer" in data or b"ThreadSanitizer" in data


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


class Replies:
    """Reads replies with a Content-Length body from a socket, one after the
    other; bytes that came with a reply are kept for the next."""

    def __init__(self, s):
        self.s = s
        self.buf = b""

    def more(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise AssertionError("connection closed inside a reply: %r" % self.buf)
        self.buf += chunk

    def next(self):
        """(status line and fields, body) of the next reply."""
        while b"\r\n\r\n" not in self.buf:
            self.more()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        length = None
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if length is None:
            raise AssertionError("reply without a length: %r" % head)
        while len(self.buf) < length:
            self.more()
        body, self.buf = self.buf[:length], self.buf[length:]
        return head.decode(), body


class TlsConnections(unittest.TestCase):
    def setUp(self):
        self.e = Exporter(SERVICE % "{dir}/web.yml", files={"value": "42\n"}, start=False)
        self.addCleanup(self.e.close)
        self.pki = Pki(self.e.dir)
        self.e.write("web.yml", WEB)
        self.e.start()
        self.e.wait_ready()
        self.ctx = self.pki.client_context()

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.e.port), timeout=30)
        # A connection cut without close_notify is an error, not an end.
        return self.ctx.wrap_socket(raw, server_hostname="127.0.0.1", suppress_ragged_eofs=False)

    def test_keep_alive_pipelining_and_close_notify(self):
        s = self.connect()
        try:
            r = Replies(s)
            # One request after the other, the connection idle between them;
            # then three at once, in one record and in records of their own;
            # then a hundred in one record.
            for sends in ([REQUEST], [REQUEST], [REQUEST * 3], [REQUEST, REQUEST, REQUEST], [PADDED * 100]):
                with self.subTest(sends=[len(d) for d in sends]):
                    for data in sends:
                        s.sendall(data)
                    for _ in range(sum(d.count(b"GET ") for d in sends)):
                        head, body = r.next()
                        self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
                        self.assertIn(b"quill_value 42\n", body)
                    self.assertEqual(r.buf, b"")
            # A request that asks for the close: the reply, then
            # close_notify, which ends the stream cleanly for the client.
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            head, _ = r.next()
            self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
            self.assertEqual(r.buf, b"")
            self.assertEqual(s.recv(100), b"")
        finally:
            s.close()
        self.assertEqual(tls_request(self.e.port, self.ctx).status, 200)
        self.assertEqual(self.e.stop(), 0)

    def open_burst(self):
        """BURST connections, each with one request answered and left idle,
        the resident set before them (after a few scrapes as a scraper makes
        them: what serving TLS at all takes is in it) and with them."""
        for _ in range(5):
            self.assertEqual(tls_request(self.e.port, self.ctx).status, 200)
        before = rss(self.e.proc.pid)
        conns = []
        self.addCleanup(lambda: [s.close() for s in conns])
        for _ in range(BURST):
            s = self.connect()
            conns.append(s)
            s.sendall(REQUEST)
            head, _ = Replies(s).next()
            self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
        return conns, before, rss(self.e.proc.pid)

    @unittest.skipIf(sanitized(), "a sanitizer's allocator keeps freed memory")
    def test_idle_connections_hold_no_record_buffers(self):
        conns, before, peak = self.open_burst()
        self.assertLess(peak - before, BURST * IDLE_CONNECTION_BYTES,
                        "%d idle TLS connections: %d KiB before, %d KiB with them"
                        % (BURST, before // 1024, peak // 1024))
        for s in conns:
            s.close()
        self.assertEqual(self.e.stop(), 0)

    @unittest.skipIf(sanitized(), "a sanitizer's allocator keeps freed memory")
    def test_a_burst_is_given_back_once_it_is_over(self):
        conns, before, peak = self.open_burst()
        for s in conns:
            s.close()
        pid = self.e.proc.pid
        bound = min(before + AFTER_BURST_MARGIN, before + (peak - before) // 2)
        came_back = wait_for(lambda: rss(pid) <= bound, timeout=60, interval=0.2)
        self.assertTrue(came_back, "%d KiB before %d TLS connections, %d KiB at their peak, %d KiB after they closed"
                        % (before // 1024, BURST, peak // 1024, rss(pid) // 1024))
        # The service goes on serving.
        self.assertEqual(tls_request(self.e.port, self.ctx).status, 200)
        self.assertEqual(self.e.stop(), 0)

if __name__ == "__main__":
    harness.main()
