"""Scrape deadlines (extensions: honor_scrape_timeout): a scrape stops waiting
for a slow file at the timeout Prometheus announces, less the margin, and
answers with what it has."""
import os
import threading
import unittest

import harness
from harness import Exporter

COLLECTOR = "\n" + harness.entities(harness.entity("slow"), harness.entity("good"))

TIMEOUT = "X-Prometheus-Scrape-Timeout-Seconds"


class Deadlines(unittest.TestCase):
    def setUp(self):
        self.writer = None
        self.keep = None

    def tearDown(self):
        for fd in (self.writer, self.keep):
            if fd is not None:
                os.close(fd)

    def start(self, extensions):
        e = Exporter(harness.SERVICE_DEBUG + extensions, collector_config=COLLECTOR, files={"good": "1\n"}, start=False)
        self.addCleanup(e.close)
        slow = e.path("slow")
        os.mkfifo(slow)
        # A writer that holds the pipe open and says nothing yet.
        self.writer = os.open(slow, os.O_RDWR | os.O_NONBLOCK)
        # A read end of the test's own keeps what was written in the pipe
        # between two opens of the exporter.
        if self.keep is not None:
            os.close(self.keep)
        self.keep = os.open(slow, os.O_RDONLY | os.O_NONBLOCK)
        e.start()
        e.wait_ready()
        return e, slow

    def series(self, text):
        return [line for line in text.splitlines() if line.startswith(("quill_", "quillstat_file_up"))]

    def test_a_slow_pipe_is_given_up_at_the_deadline(self):
        e, slow = self.start("extensions:\n  honor_scrape_timeout: true\n  status_metrics: true\n")
        given_up = [
            "quill_good 1",
            'quillstat_file_up{file="%s",name="good"} 1' % e.path("good"),
            'quillstat_file_up{file="%s",name="slow"} 0' % slow,
        ]
        # Twice: the read given up holds nothing the next scrape needs.
        for _ in range(2):
            r = e.get(headers={TIMEOUT: "1"})
            self.assertEqual(r.status, 200, r.text)
            self.assertEqual(self.series(r.text), given_up)

        # A writer that answers while the scrape waits is read.
        replies = []
        scrape = threading.Thread(target=lambda: replies.append(e.get(headers={TIMEOUT: "30"})))
        scrape.start()
        self.assertTrue(harness.wait_for(lambda: harness.open_in(e.proc.pid, slow)))
        os.write(self.writer, b"7\n")
        os.close(self.writer)
        self.writer = None
        scrape.join()
        self.assertEqual(replies[0].status, 200)
        self.assertIn("quill_slow 7", self.series(replies[0].text))

        # The stop is not held either.
        self.assertEqual(e.stop(), 0)
        errors = [m for lvl, m in harness.log_entries(e.log()) if lvl == "ERROR"]
        self.assertEqual(errors, ["Error reading %s: read %s: scrape deadline exceeded" % (slow, slow)] * 2)

    def test_without_the_key_or_the_header_a_silent_pipe_fails_at_once(self):
        for extensions, headers in (("", {TIMEOUT: "1"}), ("extensions:\n  honor_scrape_timeout: true\n", {})):
            with self.subTest(extensions=extensions, headers=headers):
                e, slow = self.start(extensions)
                r = e.get(headers=headers)
                self.assertEqual(self.series(r.text), ["quill_good 1"])
                e.stop()
                errors = [m for lvl, m in harness.log_entries(e.log()) if lvl == "ERROR"]
                self.assertEqual(errors, ["Error reading %s: read %s: resource temporarily unavailable" % (slow, slow)])
                os.close(self.writer)
                self.writer = None


if __name__ == "__main__":
    harness.main()
