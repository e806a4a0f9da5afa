"""The service's life: start, serve, stop on a signal, exit statuses."""
import os
import signal
import socket
import unittest

import harness
from harness import Exporter

BASE = harness.SERVICE_DEBUG


# A scrape held for as long as the test wants: with deadlines honoured and a
# long timeout announced, the reads wait for named pipes whose writer (the
# test) says nothing until the test has seen what it waits for.
HONOR_DEADLINES = BASE + "extensions:\n  honor_scrape_timeout: true\n"
LONG_SCRAPE = (b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
               b"X-Prometheus-Scrape-Timeout-Seconds: 3600\r\n\r\n")


def messages(log_text):
    """The messages of the log file's lines, in order."""
    return [m for _, m in harness.log_entries(log_text)]


def _readers(pid, paths):
    """How many threads have one of paths open at once. A thread with a
    descriptor table of its own (a read helper: no sockets in it) shows its
    opens in its own listing only; in the shared table every open shows in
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
        held = sum(targets.count(p) for p in paths)
        if any(t.startswith("socket:") for t in targets):
            shared = max(shared, held)
        else:
            own += held
    return shared + own


class SilentPipes:
    """Named pipes in the exporter's folder, each held open by a writer of
    the test's own that says nothing: a read with a deadline waits on them.
    Closing them lets such a read end."""

    def __init__(self, e, names):
        self.paths = [e.path(n) for n in names]
        self.fds = []
        for p in self.paths:
            os.mkfifo(p)
            self.fds.append(os.open(p, os.O_RDWR | os.O_NONBLOCK))

    def release(self):
        for fd in self.fds:
            os.close(fd)
        self.fds = []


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
            self.assertEqual(lines[0] + "\n", harness.VERSION_LINE)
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
        # A scrape waits on a pipe that says nothing until the service has
        # stopped: it is still reading when the stop's deadline ends.
        config = "\n" + harness.entities(harness.entity("held"))
        with Exporter(HONOR_DEADLINES, collector_config=config, start=False) as e:
            pipes = SilentPipes(e, ["held"])
            try:
                e.start()
                e.wait_ready()
                s = socket.create_connection(("127.0.0.1", e.port))
                s.sendall(LONG_SCRAPE)
                self.assertTrue(harness.wait_for(lambda: _readers(e.proc.pid, pipes.paths) >= 1),
                                "the scrape never opened its pipe")
                # Other routes still answer while that scrape is held.
                self.assertEqual(e.get("/healthz").status, 200)
                self.assertEqual(e.stop(), 0)
                log = e.log()
                self.assertEqual(levels_of(log, "Server shutdown timed out"), ["WARNING"])
                self.assertNotIn("Server gracefully stopped", messages(log))
                s.close()
            finally:
                pipes.release()

    def test_scrape_outliving_the_stop_deadline_does_not_end_the_process_badly(self):
        # A scrape held in reads of pipes that say nothing outlives the
        # stop's deadline; the entry routine returns and the process ends
        # while that scrape's worker is still inside the server object and
        # the registry, which must therefore still be there. With enough
        # entities a helper thread reads beside the scrape's own: a pipe at
        # the start of the list and one far into it hold both.
        one = "\n" + harness.entities(harness.entity("held0"))
        many = "\n" + harness.entities(*(
            harness.entity("held%d" % i) if i in (0, 200) else harness.entity("f%d" % i, "{dir}/value")
            for i in range(300)))
        for config, held in ((one, ["held0"]), (many, ["held0", "held200"])):
            with self.subTest(readers=len(held)), Exporter(HONOR_DEADLINES, collector_config=config,
                                                           files={"value": "1\n"}, start=False) as e:
                pipes = SilentPipes(e, held)
                try:
                    e.start()
                    e.wait_ready()
                    s = socket.create_connection(("127.0.0.1", e.port))
                    s.sendall(LONG_SCRAPE)
                    try:
                        # The scrape is held once its threads have opened
                        # their pipes.
                        self.assertTrue(harness.wait_for(lambda: _readers(e.proc.pid, pipes.paths) >= len(held)),
                                        "the scrape never opened its pipes with %d threads" % len(held))
                        e.send_signal(signal.SIGTERM)
                        self.assertEqual(e.wait(), 0, e.stderr)
                    finally:
                        s.close()
                finally:
                    pipes.release()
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
                    # The whole request is sent before the reply is read; the
                    # server reads what is left of it after its reply, so the
                    # reply comes whole and the connection ends in order.
                    with socket.create_connection(("127.0.0.1", e.port), timeout=30) as s:
                        s.sendall(payload)
                        data = b""
                        while True:
                            chunk = s.recv(65536)
                            if not chunk:
                                break
                            data += chunk
                    head, end, body = data.partition(b"\r\n\r\n")
                    self.assertTrue(end, data[:200])
                    lines = head.split(b"\r\n")
                    version, code, text = lines[0].split(b" ", 2)
                    self.assertEqual(version, b"HTTP/1.1")
                    self.assertTrue(400 <= int(code) < 500, lines[0])
                    self.assertIn(b"Connection: close", lines[1:])
                    # The body is the status code and text.
                    self.assertEqual(body, code + b" " + text)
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
            # Held, they would keep the stop until its deadline, and it
            # would end as timed out.
            self.assertEqual(e.stop(), 0)
            self.assertIn("Server gracefully stopped", messages(e.log()))
            self.assertNotIn("Server shutdown timed out", messages(e.log()))
            for s in socks:
                s.close()


if __name__ == "__main__":
    harness.main()
