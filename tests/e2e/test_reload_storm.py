"""Reloads of the collector configuration (extensions.reload_on_sighup) that
land while scrapes and status requests run: every reply holds exactly the
series of one configuration or the other, and the service lives on."""
import json
import os
import re
import signal
import threading
import unittest

import harness
from harness import Exporter

SERVICE = harness.service("info") + """
extensions:
  reload_on_sighup: true
  status_page: true
"""

# Entities per configuration, and distinct values among their files.
ENTITIES = 3000
FILES = 40
RELOADS = 24
SCRAPERS = 4
# A client that is still going when the reloads are over stops here.
MAX_REQUESTS = 4000

# Long names and help texts: freed memory shows in them at once.
LONG = "very_long_metric_name_segment_" * 4


def name(config, i):
    return "%s_%s%d" % (config, LONG, i)


def collector_config(config):
    lines = ["entities:"]
    for i in range(ENTITIES):
        lines.append("  - file: {dir}/v%d" % (i % FILES))
        lines.append("    name: %s" % name(config, i))
        lines.append("    help: Help text of the %s configuration's entity number %d, long on purpose." % (config, i))
        lines.append("    labels: {config: %s, slot: \"%d\"}" % (config, i))
    return "\n".join(lines) + "\n"


def expected(config):
    """The sample lines and the help lines a scrape of config gives."""
    samples = set()
    helps = set()
    for i in range(ENTITIES):
        full = "quill_" + name(config, i)
        samples.add('%s{config="%s",slot="%d"} %d' % (full, config, i, i % FILES))
        helps.add("# HELP %s Help text of the %s configuration's entity number %d, long on purpose." % (full, config, i))
    return samples, helps


def lines_of(text):
    samples = set()
    helps = set()
    for line in text.split("\n"):
        if line.startswith("# HELP "):
            helps.add(line)
        elif line and not line.startswith("#"):
            samples.add(line)
    return samples, helps


class ReloadStorm(unittest.TestCase):
    def test_every_reply_during_reloads_holds_one_whole_configuration(self):
        configs = ("alpha", "beta")
        want = {c: expected(c) for c in configs}
        status_names = {c: {"quill_" + name(c, i) for i in range(ENTITIES)} for c in configs}
        files = {"v%d" % k: "%d\n" % k for k in range(FILES)}
        with Exporter(SERVICE, collector_config=collector_config("alpha"), files=files) as e:
            for c in configs:
                e.write("collector-%s.yaml" % c, collector_config(c).replace("{dir}", e.dir))
            e.wait_ready()

            done = threading.Event()
            lock = threading.Lock()
            served = [0]
            seen = {c: 0 for c in configs}
            problems = []

            def note(problem):
                with lock:
                    if len(problems) < 5:
                        problems.append(problem)
                done.set()

            def judge_scrape(r):
                if r.status != 200:
                    return "status %d: %r" % (r.status, r.body[:200])
                got = lines_of(r.body.decode("utf-8", "replace"))
                for c in configs:
                    if got == want[c]:
                        return c
                s, h = got
                bad = sorted((s - want["alpha"][0] - want["beta"][0]) | (h - want["alpha"][1] - want["beta"][1]))
                return "%d series, %d help lines, %d foreign, e.g. %r" % (len(s), len(h), len(bad), bad[:2])

            def judge_status(r, as_json):
                if r.status != 200:
                    return "status %d" % r.status
                text = r.body.decode("utf-8", "replace")
                if as_json:
                    names = {row["name"] for row in json.loads(text)}
                else:
                    names = set(re.findall(r"quill_[A-Za-z0-9_]+", text))
                for c in configs:
                    if names == status_names[c]:
                        return c
                return "%d names, e.g. %r" % (len(names), sorted(names - status_names["alpha"]
                                                                  - status_names["beta"])[:2])

            def client(path, judge):
                for _ in range(MAX_REQUESTS):
                    finished = done.is_set()
                    try:
                        r = e.get(path)
                    except OSError as err:
                        note("%s: %r" % (path, err))
                        return
                    verdict = judge(r)
                    if verdict not in configs:
                        note("%s: %s" % (path, verdict))
                        return
                    with lock:
                        served[0] += 1
                        seen[verdict] += 1
                    if finished:
                        return

            threads = [threading.Thread(target=client, args=("/metrics", judge_scrape)) for _ in range(SCRAPERS)]
            threads.append(threading.Thread(target=client, args=("/status.json", lambda r: judge_status(r, True))))
            threads.append(threading.Thread(target=client, args=("/status", lambda r: judge_status(r, False))))
            for t in threads:
                t.start()
            reloaded = "Reloaded collector configuration from %s" % e.collector_path
            try:
                for n in range(RELOADS):
                    # The next swap waits for replies served since the last
                    # one, so that it lands among running requests.
                    before = served[0]
                    if not harness.wait_for(lambda: done.is_set() or served[0] >= before + 2, timeout=60):
                        note("no replies after reload %d" % n)
                    if done.is_set():
                        break
                    # A complete file is put in place by rename: the service
                    # never reads a half-written one.
                    tmp = e.path("collector.next")
                    os.link(e.path("collector-%s.yaml" % configs[(n + 1) % 2]), tmp)
                    os.replace(tmp, e.collector_path)
                    e.send_signal(signal.SIGHUP)
                    if not harness.wait_for(lambda: done.is_set() or e.log().count(reloaded) >= n + 1, timeout=60):
                        note("reload %d was not logged" % (n + 1))
            finally:
                done.set()
                for t in threads:
                    t.join()

            self.assertEqual(problems, [], "exit status %r; log:\n%s" % (e.proc.poll(), e.log()[-2000:]))
            self.assertIsNone(e.proc.poll(), "the service died")
            # Both configurations were served, and the last one is in
            # service now.
            self.assertGreater(seen["alpha"], 0)
            self.assertGreater(seen["beta"], 0)
            self.assertEqual(e.log().count(reloaded), RELOADS)
            self.assertEqual(lines_of(e.get().text), want[configs[RELOADS % 2]])
            self.assertEqual(e.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    harness.main()
