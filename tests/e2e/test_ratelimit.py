"""The token bucket in front of the metrics path."""
import http.client
import time
import unittest

import harness
from harness import Exporter, log_entries, wait_for

SERVICE = harness.SERVICE_DEBUG

# One missing file: every served scrape logs exactly one "Error reading" line.
COLLECTOR = harness.MISSING_FILE


def args(*more):
    return ["--config", "{dir}/quillstat.yaml"] + list(more)


class Client:
    """One keep-alive connection, reopened when the server closes it."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def get(self, path="/metrics"):
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            try:
                self.conn.request("GET", path)
                r = self.conn.getresponse()
                return harness.Reply(r.status, r.getheaders(), r.read())
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()


def reading_errors(e):
    return [m for lvl, m in log_entries(e.log()) if m.startswith("Error reading ")]


class Bucket(unittest.TestCase):
    def test_full_bucket_then_429(self):
        with Exporter(SERVICE, collector_config=COLLECTOR,
                      args=args("--use_ratelimit", "--rate_limit_interval=1h")) as e:
            e.wait_ready()
            c = Client(e.port)
            self.addCleanup(c.close)
            # Other routes take no token.
            for path in ["/", "/healthz", "/favicon.ico", "/nothing"] * 3:
                c.get(path)
            served = [c.get().status for _ in range(100)]
            self.assertEqual(served, [200] * 100)
            r = c.get()
            self.assertEqual(r.status, 429)
            self.assertEqual(r.header("Content-Type"), "text/html")
            self.assertIsNone(r.header("Content-Encoding"))
            self.assertEqual(r.body, b"rate limited")
            self.assertEqual([c.get().status for _ in range(5)], [429] * 5)
            # With the bucket empty the other routes still answer.
            self.assertEqual(c.get("/").status, 200)
            self.assertEqual(c.get("/healthz").status, 200)
            self.assertEqual(c.get("/favicon.ico").status, 200)
            self.assertEqual(c.get("/nothing").status, 404)
            self.assertEqual(e.stop(), 0)
            # A refused scrape read no file and logged nothing.
            self.assertEqual(len(reading_errors(e)), 100)
            raw = e.log()
            entries = log_entries(raw)
            self.assertIn(("INFO", "ratelimit middleware init"), entries)
            self.assertIn("  ratelimit middleware init rateLimitInterval: 1h0m0s, rateLimitSize: 100\n\n", raw)
            self.assertEqual([lvl for lvl, m in entries if m.startswith("ratelimit middleware init ")], ["DEBUG"])
            msgs = [m for _, m in entries]
            self.assertLess(msgs.index("ratelimit middleware init"), msgs.index("Server is running on 127.0.0.1:%d"
                                                                                 % e.port))
            self.assertFalse([m for m in msgs if "error" in m.lower() and "Error reading" not in m], msgs)

    def test_refill_after_the_interval_and_no_extra_credit(self):
        def drain(c, most=30):
            """Scrapes until one is refused; returns how many were served."""
            for served in range(most):
                if c.get().status == 429:
                    return served
            self.fail("never refused")

        # An interval far beyond the test: the bucket starts full with its one
        # token, and nothing refills it.
        with Exporter(SERVICE, args=args("--use_ratelimit", "--rate_limit_size=1",
                                         "--rate_limit_interval=1h")) as e:
            e.wait_ready()
            c = Client(e.port)
            self.addCleanup(c.close)
            self.assertEqual(drain(c), 1)
            self.assertEqual(c.get().status, 429)
            self.assertEqual(e.stop(), 0)

        with Exporter(SERVICE, args=args("--use_ratelimit", "--rate_limit_size=1",
                                         "--rate_limit_interval=300ms")) as e:
            e.wait_ready()
            c = Client(e.port)
            self.addCleanup(c.close)
            drain(c)
            # A token comes back after the interval.
            self.assertTrue(wait_for(lambda: c.get().status == 200, timeout=5, interval=0.05))
            # Idling for ten intervals banks no credit: the bucket holds one
            # token, and a tick that lands during the burst adds one more (two,
            # were the burst slow). A bucket that kept its ticks would serve
            # ten or more.
            drain(c)
            time.sleep(3.0)
            self.assertLessEqual(drain(c), 3)
            self.assertEqual(e.stop(), 0)
            self.assertIn("  ratelimit middleware init rateLimitInterval: 300ms, rateLimitSize: 1\n\n", e.log())

    def test_fractional_size_is_truncated(self):
        with Exporter(SERVICE, args=args("--use_ratelimit", "--rate_limit_size=2.9",
                                         "--rate_limit_interval=1h")) as e:
            e.wait_ready()
            self.assertEqual([e.get().status for _ in range(3)], [200, 200, 429])
            e.stop()
            self.assertIn("rateLimitInterval: 1h0m0s, rateLimitSize: 2\n\n", e.log())

    def test_interval_texts_in_the_log(self):
        for given, shown in [("1m30s", "1m30s"), ("1500ms", "1.5s"), ("90s", "1m30s"), ("2.5ms", "2.5ms")]:
            with self.subTest(interval=given):
                with Exporter(SERVICE, args=args("--use_ratelimit", "--rate_limit_interval=" + given)) as e:
                    e.wait_ready()
                    e.stop()
                    self.assertIn(("DEBUG", "ratelimit middleware init rateLimitInterval: %s, rateLimitSize: 100"
                                   % shown), log_entries(e.log()))


class BadOptions(unittest.TestCase):
    def test_limiter_errors_are_logged_and_scrapes_are_served(self):
        for opts, error in [(["--rate_limit_size=0", "--rate_limit_interval=0s"], "limit must be greater than zero"),
                            (["--rate_limit_size=-3"], "limit must be greater than zero"),
                            (["--rate_limit_size=5", "--rate_limit_interval=0"], "invalid limit"),
                            (["--rate_limit_interval=-1s"], "invalid limit")]:
            with self.subTest(opts=opts):
                with Exporter(SERVICE, collector_config=COLLECTOR, args=args("--use_ratelimit", *opts)) as e:
                    e.wait_ready()
                    statuses = [e.get().status for _ in range(8)]
                    self.assertEqual(statuses, [200] * 8)
                    self.assertEqual(e.stop(), 0)
                    entries = log_entries(e.log())
                    msgs = [m for _, m in entries]
                    i = msgs.index("ratelimit middleware init error: " + error)
                    self.assertEqual(entries[i][0], "ERROR")
                    # The middleware's own lines follow it.
                    self.assertEqual(entries[i + 1], ("INFO", "ratelimit middleware init"))
                    self.assertTrue(msgs[i + 2].startswith("ratelimit middleware init rateLimitInterval: "))
                    self.assertEqual(len(reading_errors(e)), 8)

    def test_without_the_switch_the_options_are_not_looked_at(self):
        with Exporter(SERVICE, args=args("--rate_limit_size=-5", "--rate_limit_interval=0")) as e:
            e.wait_ready()
            c = Client(e.port)
            self.addCleanup(c.close)
            self.assertEqual({c.get().status for _ in range(120)}, {200})
            self.assertEqual(e.stop(), 0)
            self.assertNotIn("ratelimit", e.log())

    def test_no_use_ratelimit_switch(self):
        with Exporter(SERVICE, args=args("--no-use_ratelimit", "--rate_limit_size=1")) as e:
            e.wait_ready()
            self.assertEqual([e.get().status for _ in range(3)], [200] * 3)
            e.stop()
            self.assertNotIn("ratelimit", e.log())


if __name__ == "__main__":
    harness.main()
