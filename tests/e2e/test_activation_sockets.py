"""Socket activation with more sockets than the service serves: the start is
refused, naming the reason, instead of leaving the extra sockets' clients
waiting (driven by systemd-socket-activate; needs no running systemd)."""
import os
import shutil
import socket
import unittest

import harness
from harness import Exporter, free_port, wait_for

CONFIG = harness.service("info", harness.entities(harness.entity("answer")))
FILES = {"answer": "42\n"}
ACTIVATE = shutil.which("systemd-socket-activate")


@unittest.skipUnless(ACTIVATE, "systemd-socket-activate is not installed")
class TwoListenStreams(unittest.TestCase):
    def test_a_second_socket_refuses_the_start(self):
        first, second = free_port(), free_port()
        e = Exporter(CONFIG, files=FILES, start=False)
        self.addCleanup(e.close)
        env = ["-E", "QUILLSTAT_COLLECTOR_CONFIG=" + e.collector_path]
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                env += ["-E", "%s=%s" % (name, os.environ[name])]
        # Two loopback addresses: the activator cannot listen twice on one
        # host's addresses here.
        e.prefix = [ACTIVATE, "-l", "127.0.0.1:%d" % first, "-l", "127.0.0.2:%d" % second] + env
        e.start()

        # The activator execs the exporter on the first connection, to
        # either socket; here the second one.
        def poke():
            try:
                with socket.create_connection(("127.0.0.2", second), timeout=5):
                    pass
            except OSError:
                pass
            return e.proc.poll() is not None
        self.assertTrue(wait_for(poke, timeout=30, interval=0.2))
        self.assertEqual(e.wait(), 1, e.stderr)
        self.assertTrue(e.stderr.endswith(
            b"socket activation: 2 sockets passed, one can be served (one ListenStream= in the socket unit)\n"),
            e.stderr)
        self.assertNotIn(b"Listening and serving", e.stdout)


if __name__ == "__main__":
    harness.main()
