"""Bounds under load: a descriptor limit (ulimit -n) and many open connections."""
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
                # Each gets its reply or is closed to make room; none hangs.
                for s in held:
                    s.recv(65536)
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


if __name__ == "__main__":
    harness.main()
