"""The arm64 package, cross-built: its control fields, and its binary run
under qemu-user on a small configuration: it serves its gauges, with batched
reads and with plain reads forced (the emulator may refuse io_uring, and the
plain path must then serve), and stops on SIGTERM with status 0.

QUILLSTAT_ARM64_DEB names the arm64 .deb (packaging/arm64/build.sh builds
it and runs this test)."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
DEB = os.environ.get("QUILLSTAT_ARM64_DEB", "")
QEMU = shutil.which("qemu-aarch64-static") or shutil.which("qemu-aarch64")


class Arm64(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="quill-arm64-")
        cls.root = os.path.join(cls.tmp.name, "root")
        r = subprocess.run(["dpkg-deb", "-x", DEB, cls.root], capture_output=True)
        if r.returncode != 0:
            raise AssertionError("dpkg-deb -x failed: " + r.stderr.decode())
        # The harness runs this binary behind the emulator.
        os.environ["QUILLSTAT_BIN"] = os.path.join(cls.root, "usr/bin/quillstat")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_control(self):
        def field(name):
            return subprocess.run(["dpkg-deb", "-f", DEB, name], capture_output=True).stdout.decode().strip()
        self.assertEqual(field("Architecture"), "arm64")
        for dep in ("libc6", "adduser", "libsystemd0"):
            self.assertIn(dep, field("Depends"))
        r = subprocess.run(["file", "-b", os.environ["QUILLSTAT_BIN"]], capture_output=True)
        self.assertIn(b"ARM aarch64", r.stdout)

    def test_serves_its_gauges_under_emulation_and_stops_on_sigterm(self):
        import harness
        harness.BIN = os.environ["QUILLSTAT_BIN"]
        config = harness.service("info", harness.entities(harness.entity("answer"), harness.entity("half")))
        for plain in (False, True):
            with self.subTest(plain_reads=plain), \
                    harness.Exporter(config, files={"answer": "42\n", "half": "0.5"}, start=False,
                                     prefix=[QEMU]) as e:
                if plain:
                    e.env["QUILLSTAT_NO_IO_URING"] = "1"
                # Readiness comes once the signal watcher catches SIGTERM and
                # the listener accepts: the emulator's own signal handlers
                # hide the guest's from /proc.
                s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                self.addCleanup(s.close)
                s.bind(e.path("notify"))
                s.settimeout(120)
                e.env["NOTIFY_SOCKET"] = e.path("notify")
                e.start()
                self.assertEqual(s.recv(4096), b"READY=1", e.stderr)
                r = e.get("/metrics")
                self.assertEqual(r.status, 200)
                self.assertIn(b"quill_answer 42\n", r.body)
                self.assertIn(b"quill_half 0.5\n", r.body)
                self.assertEqual(e.get("/healthz").status, 200)
                e.send_signal(signal.SIGTERM)
                self.assertEqual(e.wait(timeout=60), 0, e.stderr)
                self.assertIn("Server gracefully stopped", e.log())


if __name__ == "__main__":
    if not DEB or not os.path.exists(DEB):
        print("QUILLSTAT_ARM64_DEB does not name the arm64 package", file=sys.stderr)
        sys.exit(2)
    if not QEMU:
        print("qemu-user-static is not installed", file=sys.stderr)
        sys.exit(2)
    os.environ.setdefault("QUILLSTAT_VERSION", "1.0.0")
    unittest.main(verbosity=2)
