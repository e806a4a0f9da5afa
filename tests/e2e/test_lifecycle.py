"""The service's life: start, serve, stop on a signal, exit statuses."""
import os
import signal
import socket
import time
import unittest

import harness
from harness import Exporter

BASE = harness.SERVICE_DEBUG


# Six files without end: each is read up to the size cap, a second or more.
ENDLESS = "\n" + harness.entities(*(harness.entity("endless%d" % i, "/dev/zero") for i in range(6)))


def messages(log_text):
    """The messages of the log file's lines, in order."""
    return [m for _, m in harness.log_entries(log_text)]


def _dev_zero_readers(pid):
    """How many threads have /dev/zero open at once. A thread with a
    descriptor table of its own (a read helper: no sockets in it) shows its
    open in its own listing only; in the shared table every open shows in
    every thread's listing."""
    shared = own = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for task in tasks:
        fd_dir = "/proc/%d/task/%s/fd" % (pid, task)
        targets = []
        try:
            for fd in os.listdir(fd_dir):
                try:
                    targets.append(os.readlink(os.path.join(fd_dir, fd)))
                except OSError:
                    pass
        except OSError:
            continue
        zero = targets.count("/dev/zero")
        if any(t.startswith("socket:") for t in targets):
            shared = max(shared, zero)
        else:
            own += zero
    return shared + own


def levels_of(log_text, msg):
    return [line.split("]", 1)[0][1:] for line in log_text.splitlines() if line.endswith(" " + msg)]


class Lifecycle(unittest.TestCase):
    def test_sigterm_stops_gracefully_in_order(self):
        with Exporter(BASE) as e:
            e.wait_ready()
            r = e.get("/metrics")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"),
                             "text/plain; version=0.0.4; charset=utf-8; escaping=underscores")
            self.assertEqual(r.body, b"")
            self.assertEqual(e.stop(signal.SIGTERM), 0)
            msgs = messages(e.log())
            want = ["service received signal: terminated", "Stopping Server", "Shutting down server...",
                    "Server gracefully stopped", "Exit exporter server completed"]
            idx = [msgs.index(m) for m in want]
            self.assertEqual(idx, sorted(idx), msgs)
            self.assertTrue(e.stdout.endswith(b"Shutting down server..."), e.stdout)
            self.assertIn(("Listening and serving quillstat on [http://127.0.0.1:%d]\n" % e.port).encode(),
                          e.stdout)

    def test_sigint_is_an_interrupt(self):
        with Exporter(BASE) as e:
            e.wait_ready()
            self.assertEqual(e.stop(signal.SIGINT), 0)
            self.assertIn("service received signal: interrupt", messages(e.log()))

    def test_start_lines_on_console_and_in_log(self):
        with Exporter(BASE) as e:
            e.wait_ready()
            self.assertEqual(e.stop(), 0)
            err = e.stderr.decode()
            lines = err.splitlines()
            self.assertEqual(lines[0], 'level=info msg="quillstat version: 1.0.0\\n"')
            self.assertEqual(lines[1], 'level=info msg="Loaded config file from: %s"' % e.config_path)
            self.assertEqual(lines[2], 'level=info msg="CommonConfig file loaded"')
            self.assertEqual(len(lines), 3, err)
            msgs = messages(e.log())
            for m in ["Server is running on 127.0.0.1:%d" % e.port, "quillstat sucessfully setup. SetUp running.",
                      "Runing  quillstat"]:
                self.assertIn(m, msgs)

    def test_address_in_use_ends_with_status_1(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        try:
            with Exporter(BASE, port=port) as e:
                self.assertEqual(e.wait(), 1)
                last = e.stderr.decode().rstrip("\n").splitlines()[-1]
                self.assertEqual(last, "listen tcp 127.0.0.1:%d: bind: address already in use" % port)
                msgs = messages(e.log())
                self.assertIn("ListenAndServe Error: listen tcp 127.0.0.1:%d: bind: address already in use" % port,
                              msgs)
                self.assertIn("Server gracefully stopped", msgs)
                self.assertEqual(msgs[-1], "Exit exporter server completed")
        finally:
            blocker.close()

    def test_shutdown_times_out_on_a_blocked_scrape(self):
        # Endless files are read up to the size cap, each for a second or
        # more: the scrape is still reading when the stop's deadline ends.
        with Exporter(BASE, collector_config=ENDLESS) as e:
            e.wait_ready()
            s = socket.create_connection(("127.0.0.1", e.port))
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(0.3)
            # Other routes still answer while that scrape is held.
            self.assertEqual(e.get("/healthz").status, 200)
            t0 = time.time()
            self.assertEqual(e.stop(), 0)
            self.assertLess(time.time() - t0, 5.0)
            log = e.log()
            self.assertEqual(levels_of(log, "Server shutdown timed out"), ["WARNING"])
            self.assertNotIn("Server gracefully stopped", messages(log))
            s.close()

    def test_scrape_outliving_the_stop_deadline_does_not_end_the_process_badly(self):
        # A scrape held in the reads of endless files (each read up to the
        # size cap, a second or more) outlives the stop's deadline; the entry
        # routine returns and the process ends while that scrape's worker is
        # still inside the server object and the registry, which must
        # therefore still be there. With enough entities a helper thread
        # reads beside the scrape's own, and both are held in reads.
        many = "\n" + harness.entities(*(harness.entity("endless%d" % i, "/dev/zero") for i in range(300)))
        for config, readers in ((ENDLESS, 1), (many, 2)):
            with self.subTest(readers=readers), Exporter(BASE, collector_config=config) as e:
                e.wait_ready()
                s = socket.create_connection(("127.0.0.1", e.port))
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                try:
                    # The scrape is reading once its threads have opened
                    # their files.
                    self.assertTrue(harness.wait_for(lambda: _dev_zero_readers(e.proc.pid) >= readers, 10.0),
                                    "the scrape never opened its files with %d threads" % readers)
                    e.send_signal(signal.SIGTERM)
                    self.assertEqual(e.wait(), 0, e.stderr)
                finally:
                    s.close()
                msgs = messages(e.log())
                want = ["service received signal: terminated", "Stopping Server", "Shutting down server...",
                        "Server shutdown timed out", "Exit exporter server completed"]
                idx = [msgs.index(m) for m in want]
                self.assertEqual(idx, sorted(idx), msgs)
                self.assertEqual(levels_of(e.log(), "Server shutdown timed out"), ["WARNING"])
                self.assertNotIn("Server gracefully stopped", msgs)
                self.assertEqual(e.stderr.decode().count("\n"), 3, e.stderr)

    def test_standard_output_gone_the_stop_still_ends_gracefully(self):
        # The stop echoes on standard output; with its reader gone that write
        # fails, and the output is simply lost.
        with Exporter(BASE) as e:
            e.wait_ready()
            e.proc.stdout.close()
            self.assertEqual(e.stop(signal.SIGTERM), 0)
            msgs = messages(e.log())
            want = ["Stopping Server", "Shutting down server...", "Server gracefully stopped",
                    "Exit exporter server completed"]
            idx = [msgs.index(m) for m in want]
            self.assertEqual(idx, sorted(idx), msgs)

    def test_standard_error_gone_the_service_keeps_serving(self):
        # The log file cannot be opened (its folder is a file), so every entry
        # after set-up ends in the write-error line on standard error, whose
        # reader is gone.
        with Exporter(BASE.replace("{log}", "{dir}/quillstat.yaml/quillstat.log"), collector_config="""
entities:
  - file: {dir}/absent
    name: absent
""") as e:
            e.wait_ready()
            e.proc.stderr.close()
            for _ in range(3):
                self.assertEqual(e.get("/metrics").status, 200)
                self.assertEqual(e.get("/healthz").status, 200)
            self.assertIsNone(e.proc.poll())
            self.assertEqual(e.stop(signal.SIGTERM), 0)
    def test_named_pipes_never_hold_a_scrape(self):
        # Watched files are opened non-blocking: a FIFO without a writer
        # reads as empty, one whose writer is silent fails at once.
        with Exporter(BASE, collector_config="""
entities:
  - file: {dir}/nowriter
    name: nowriter
  - file: {dir}/silent
    name: silent
  - file: {dir}/ok
    name: ok
""") as e:
            os.mkfifo(e.path("nowriter"))
            os.mkfifo(e.path("silent"))
            e.write("ok", "7\n")
            keep = os.open(e.path("silent"), os.O_RDONLY | os.O_NONBLOCK)
            writer = os.open(e.path("silent"), os.O_WRONLY | os.O_NONBLOCK)
            try:
                e.wait_ready()
                for _ in range(3):
                    r = e.get("/metrics", timeout=5.0)
                    self.assertEqual(r.status, 200)
                    self.assertIn("quill_ok 7\n", r.text)
                    self.assertNotIn("quill_silent", r.text)
                    self.assertNotIn("quill_nowriter", r.text)
                msgs = messages(e.log())
                self.assertIn("Error reading %s: invalid numeric value: " % e.path("nowriter"), msgs)
                self.assertIn("Error reading %s: read %s: resource temporarily unavailable"
                              % (e.path("silent"), e.path("silent")), msgs)
                self.assertEqual(e.stop(), 0)
                self.assertIn("Server gracefully stopped", messages(e.log()))
            finally:
                os.close(writer)
                os.close(keep)

    def test_bad_requests_get_4xx_and_service_goes_on(self):
        with Exporter(BASE) as e:
            e.wait_ready()
            cases = [b"GARBAGE\r\n\r\n", b"\x00\x01\x02\xff\r\n\r\n",
                     b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
                     b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 100000 + b"\r\n\r\n"]
            for payload in cases:
                with self.subTest(payload=payload[:20]):
                    s = socket.create_connection(("127.0.0.1", e.port), timeout=5)
                    try:
                        s.sendall(payload)
                    except OSError:
                        pass
                    try:
                        data = s.recv(1024)
                    except OSError:
                        data = b""
                    s.close()
                    if data:
                        code = int(data.split(b" ")[1])
                        self.assertTrue(400 <= code < 500, data[:100])
            self.assertEqual(e.get("/metrics").status, 200)
            self.assertEqual(e.stop(), 0)

    def test_idle_keepalive_connections_do_not_block_the_stop(self):
        with Exporter(BASE) as e:
            e.wait_ready()
            socks = []
            for _ in range(20):
                s = socket.create_connection(("127.0.0.1", e.port))
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                s.recv(4096)
                socks.append(s)
            t0 = time.time()
            self.assertEqual(e.stop(), 0)
            self.assertLess(time.time() - t0, 3.0)
            self.assertIn("Server gracefully stopped", messages(e.log()))
            for s in socks:
                s.close()


if __name__ == "__main__":
    harness.main()
