"""Bounds under load: a descriptor limit (ulimit -n) and many open connections;
the time limits of a connection."""
import http.client
import os
import socket
import unittest

import harness
from harness import Exporter

SERVICE = harness.SERVICE_DEBUG

FILES = 20


def collector():
    return "entities:\n" + "".join(
        "  - {file: \"{dir}/f%d\", name: f%d}\n" % (i, i) for i in range(FILES))


class DescriptorLimit(unittest.TestCase):
    def test_connections_leave_descriptors_for_the_scrape(self):
        """Under ulimit -n 128 the server keeps at most 64 connections (a
        quarter of the limit, at least 64, stays free), closing the oldest
        idle ones for newcomers: with 150 connections held open, a scrape
        still reads every file."""
        prefix = ["sh", "-c", 'ulimit -n 128 && exec "$0" "$@"']
        files = {"f%d" % i: str(i) for i in range(FILES)}
        with Exporter(SERVICE, collector_config=collector(), files=files, prefix=prefix) as e:
            e.wait_ready()
            with open("/proc/%d/limits" % e.proc.pid) as f:
                self.assertIn("128", [l for l in f if l.startswith("Max open files")][0])
            held = []
            try:
                for _ in range(150):
                    s = socket.create_connection(("127.0.0.1", e.port), timeout=10)
                    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                    held.append(s)
                # Each gets its reply or is closed to make room (a close
                # that finds the request unread is a reset); none hangs.
                for s in held:
                    try:
                        s.recv(65536)
                    except ConnectionResetError:
                        pass
                r = e.get("/metrics")
                self.assertEqual(r.status, 200)
                self.assertEqual(len([l for l in r.text.splitlines() if l.startswith("quill_f")]), FILES)
                self.assertTrue(r.text.startswith("# HELP quill_f"))
                open_fds = len(os.listdir("/proc/%d/fd" % e.proc.pid))
                self.assertLessEqual(open_fds, 128 - 40)
            finally:
                for s in held:
                    s.close()
            self.assertEqual(e.stop(), 0)
            self.assertNotIn("too many open files", e.log())


class TimeLimits(unittest.TestCase):
    def test_a_kept_alive_connection_outlives_the_request_read_limit(self):
        # A connection that sends half a request line is closed by the
        # request-read limit; one kept alive after a reply, idle since before
        # it opened, is under the longer idle limit and serves its next.
        with Exporter(SERVICE, collector_config=collector(),
                      files={"f%d" % i: "%d\n" % i for i in range(FILES)}) as e:
            e.wait_ready()
            kept = http.client.HTTPConnection("127.0.0.1", e.port, timeout=60)
            self.addCleanup(kept.close)
            kept.request("GET", "/metrics")
            r = kept.getresponse()
            self.assertEqual(r.status, 200)
            r.read()
            local = kept.sock.getsockname()
            with socket.create_connection(("127.0.0.1", e.port), timeout=60) as slow:
                slow.sendall(b"GET /met")
                # Waits for the server's close.
                while True:
                    try:
                        if not slow.recv(4096):
                            break
                    except ConnectionResetError:
                        break
            kept.request("GET", "/metrics")
            r = kept.getresponse()
            self.assertEqual(r.status, 200)
            self.assertIn(b"quill_f1 1\n", r.read())
            self.assertEqual(kept.sock.getsockname(), local, "the kept-alive connection was not the one reused")


if __name__ == "__main__":
    harness.main()
