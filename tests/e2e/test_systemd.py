"""The service manager's protocols: readiness notification through
NOTIFY_SOCKET, and socket activation through LISTEN_FDS/LISTEN_PID (driven
by systemd-socket-activate). Neither needs a running systemd."""
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import unittest

import harness
from harness import Exporter, free_port, listens, request, wait_for

CONFIG = harness.service("info", harness.entities(harness.entity("answer")))
FILES = {"answer": "42\n"}
ACTIVATE = shutil.which("systemd-socket-activate")


# Moves the descriptors named first to 3, 4, ..., names this process in the
# variables of socket activation, and execs the rest of its arguments (the
# exec keeps the process id, so they name the service).
LAUNCH = """
import os, sys
n = int(sys.argv[1])
fds = [int(a) for a in sys.argv[2:2 + n]]
for i, fd in enumerate(fds):
    os.dup2(fd, 3 + i)
for fd in fds:
    os.close(fd)
os.environ["LISTEN_FDS"] = str(n)
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv(sys.argv[2 + n], sys.argv[2 + n:])
"""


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



class PassedDescriptors(unittest.TestCase):
    """Descriptors handed over as the service manager hands them, made here
    so that the test decides what they are."""

    def passing(self, socks):
        e = Exporter(CONFIG, files=FILES, start=False)
        self.addCleanup(e.close)
        # Numbers above those the launcher moves them to.
        fds = [fcntl.fcntl(s.fileno(), fcntl.F_DUPFD_CLOEXEC, 10) for s in socks]
        try:
            e.proc = subprocess.Popen([sys.executable, "-c", LAUNCH, str(len(fds))] + [str(f) for f in fds]
                                      + [harness.BIN] + e.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=e.env, cwd=e.cwd, pass_fds=fds)
        finally:
            for f in fds:
                os.close(f)
            # From here on the service holds the only copies.
            for s in socks:
                s.close()
        return e

    def listening(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen()
        return s, s.getsockname()[1]

    def test_of_two_passed_sockets_neither_serves_and_the_start_is_refused_saying_why(self):
        # The service serves one socket; a second one (a socket unit with two
        # ListenStream= lines) would leave its clients waiting on a socket
        # the service manager still holds, so the start ends with the reason.
        first, first_port = self.listening()
        second, second_port = self.listening()
        e = self.passing([first, second])
        self.assertEqual(e.wait(), 1)
        self.assertTrue(e.stderr.endswith(
            b"socket activation: 2 sockets passed, one can be served (one ListenStream= in the socket unit)\n"),
            e.stderr)
        self.assertNotIn(b"Listening and serving", e.stdout)
        # The service held the only copies: both are closed.
        self.assertTrue(refused(first_port))
        self.assertTrue(refused(second_port))

    def test_a_passed_socket_that_is_not_listening_is_refused(self):
        target, _ = self.listening()
        self.addCleanup(target.close)

        def bound():
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            return s

        def connected():
            return socket.create_connection(target.getsockname(), timeout=5)

        for what, make in (("bound, never listening", bound), ("connected", connected)):
            with self.subTest(what):
                e = self.passing([make()])
                self.assertEqual(e.wait(), 1)
                self.assertTrue(e.stderr.endswith(b"socket activation: descriptor 3 is not a listening TCP socket\n"),
                                e.stderr)
                self.assertNotIn(b"Listening and serving", e.stdout)

if __name__ == "__main__":
    harness.main()
