"""The service manager's protocols: readiness notification through
NOTIFY_SOCKET, and socket activation through LISTEN_FDS/LISTEN_PID (driven
by systemd-socket-activate). Neither needs a running systemd."""
import os
import shutil
import signal
import socket
import subprocess
import unittest

import harness
from harness import Exporter, free_port, listens, request, wait_for

CONFIG = harness.service("info", harness.entities(harness.entity("answer")))
FILES = {"answer": "42\n"}
ACTIVATE = shutil.which("systemd-socket-activate")


def refused(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return False
    except ConnectionRefusedError:
        return True


class Readiness(unittest.TestCase):
    def notify_socket(self, e):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        path = e.path("notify")
        s.bind(path)
        s.settimeout(15)
        e.env["NOTIFY_SOCKET"] = path
        return s

    def test_ready_after_the_port_accepts_and_stopping_on_sigterm(self):
        with Exporter(CONFIG, files=FILES, start=False) as e:
            s = self.notify_socket(e)
            e.start()
            self.assertEqual(s.recv(4096), b"READY=1")
            # Sent once listening: a connection made now is accepted.
            with socket.create_connection(("127.0.0.1", e.port), timeout=5):
                pass
            self.assertIn(b"quill_answer 42", e.get("/metrics").body)
            e.wait_signals()
            e.send_signal(signal.SIGTERM)
            self.assertEqual(s.recv(4096), b"STOPPING=1")
            self.assertEqual(e.wait(), 0)
            self.assertIn("Server gracefully stopped", e.log())
            s.setblocking(False)
            with self.assertRaises(BlockingIOError):
                s.recv(4096)

    def test_no_ready_when_the_listener_fails(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            with Exporter(CONFIG, files=FILES, port=taken.getsockname()[1], start=False) as e:
                s = self.notify_socket(e)
                e.start()
                self.assertEqual(e.wait(), 1)
                self.assertIn(b"address already in use", e.stderr)
                # The stop still begins, and says so; readiness never came.
                self.assertEqual(s.recv(4096), b"STOPPING=1")
                s.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    s.recv(4096)


@unittest.skipUnless(ACTIVATE, "systemd-socket-activate is not installed")
class SocketActivation(unittest.TestCase):
    def activated(self, passed, extra=()):
        """An exporter started through systemd-socket-activate, which listens
        on 127.0.0.1:passed and execs the exporter (same process) on the
        first connection; it passes on only the variables named with -E."""
        e = Exporter(CONFIG, files=FILES, start=False)
        self.addCleanup(e.close)
        env = ["-E", "QUILLSTAT_COLLECTOR_CONFIG=" + e.collector_path]
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                env += ["-E", "%s=%s" % (name, os.environ[name])]
        e.prefix = [ACTIVATE, "-l", "127.0.0.1:%d" % passed] + list(extra) + env
        e.start()
        return e

    def test_serves_on_the_passed_socket_and_never_binds_its_port(self):
        passed = free_port()
        e = self.activated(passed)
        self.assertTrue(wait_for(lambda: e.proc.poll() is not None or not refused(passed)))
        # The first connection makes the activator exec the exporter, which
        # accepts it from the socket it was passed.
        r = request(passed, "/metrics")
        self.assertEqual(r.status, 200)
        self.assertIn(b"quill_answer 42", r.body)
        self.assertEqual(request(passed, "/healthz").status, 200)
        e.wait_signals()
        self.assertTrue(listens(e.proc.pid, passed))
        self.assertFalse(listens(e.proc.pid, e.port))
        self.assertTrue(refused(e.port))
        e.send_signal(signal.SIGTERM)
        self.assertEqual(e.wait(), 0)
        where = "127.0.0.1:%d" % passed
        self.assertIn(("Listening and serving quillstat on [http://%s]\n" % where).encode(), e.stdout)
        log = e.log()
        self.assertIn("Server is running on " + where, log)
        self.assertIn("Server gracefully stopped", log)

    def test_a_datagram_socket_is_refused(self):
        passed = free_port()
        e = self.activated(passed, ["--datagram"])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            # The activator execs the exporter once a datagram arrives.
            def poke():
                u.sendto(b"x", ("127.0.0.1", passed))
                return e.proc.poll() is not None
            self.assertTrue(wait_for(poke, timeout=15, interval=0.2))
        self.assertEqual(e.wait(), 1)
        self.assertTrue(e.stderr.endswith(b"socket activation: descriptor 3 is not a listening TCP socket\n"),
                        e.stderr)

    def test_sockets_meant_for_another_process_are_ignored(self):
        with Exporter(CONFIG, files=FILES, env={"LISTEN_FDS": "1", "LISTEN_PID": "1"}) as e:
            e.wait_ready()
            self.assertIn(b"quill_answer 42", e.get("/metrics").body)
            self.assertEqual(e.stop(), 0)


if __name__ == "__main__":
    harness.main()
