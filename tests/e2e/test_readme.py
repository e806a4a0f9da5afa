"""Every configuration the README shows works when pasted: each ```yaml
block of README.md, with only this machine's paths put in where it names
them, passes quillstat-check, starts a service that serves, and gives a
scrape `promtool check metrics` accepts.

A block is told by its keys: a web configuration has tls_server_config or
basic_auth_users; a list of entities (file: or glob:) is a part of a
collector configuration's `entities`; anything else is a service
configuration, and one with `entities` is the collector configuration too,
one file for both."""
import os
import re
import ssl
import subprocess
import tempfile
import unittest

import yaml

import harness
from harness import Exporter
from test_tls import basic, openssl, tls_request

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
CHECK = os.path.join(os.path.dirname(harness.BIN), "quillstat-check")
WEB_KEYS = {"tls_server_config", "basic_auth_users", "http_server_config"}
# The collector configuration beside a service configuration that has none.
ONE_FILE = "entities:\n  - file: {dir}/watched\n    name: watched\n    help: A watched number.\n"


def yaml_blocks(text):
    """(line of the block's first line, text) of each ```yaml block."""
    out = []
    for m in re.finditer(r"^```yaml\n(.*?)^```$", text, re.M | re.S):
        out.append((text.count("\n", 0, m.start()) + 2, m.group(1)))
    return out


def kind(doc):
    if isinstance(doc, list):
        return "entities"
    if isinstance(doc, dict) and WEB_KEYS & set(doc):
        return "web"
    return "service"


def watch(block, entities, d):
    """The block with every watched path moved under d, where each file is
    made holding numbers (as many as its `field` needs), or the line of
    content its comment quotes, and two files for each pattern."""
    for e in entities or []:
        if "file" in e:
            path = d + e["file"]
            os.makedirs(os.path.dirname(path), exist_ok=True)
            # A file line whose comment quotes a line of content (a
            # key-value file's) is made holding that line.
            shown = re.search(r"file: %s\s+# \"(.*)\"" % re.escape(e["file"]), block)
            with open(path, "w") as f:
                if shown:
                    f.write(shown.group(1) + "\n")
                else:
                    f.write(" ".join(str(n) for n in range(1, int(e.get("field", 1)) + 1)) + "\n")
            block = block.replace(e["file"], path)
        if "glob" in e:
            for n in ("0", "1"):
                path = d + e["glob"].replace("*", n).replace("?", n)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("4%s\n" % n)
            block = block.replace(e["glob"], d + e["glob"])
    return block


def served_here(service):
    """A service configuration on the test's address, port and log file,
    its other keys as written."""
    for key, value in (("address", "127.0.0.1"), ("port", "{port}")):
        service, n = re.subn(r"^%s:.*$" % key, "%s: %s" % (key, value), service, flags=re.M)
        if n == 0:
            service = "%s: %s\n" % (key, value) + service
    service, n = re.subn(r"^(\s+)log_path:.*$", r"\1log_path: {log}", service, flags=re.M)
    if n == 0:
        if re.search(r"^log:", service, re.M):
            service = re.sub(r"^log:.*$", "log:\n  log_path: {log}", service, count=1, flags=re.M)
        else:
            service = "log:\n  log_path: {log}\n" + service
    return service


def make_pki(d, key):
    """ca.crt, and server.crt with server.key (for 127.0.0.1) signed by it,
    of key type key ("rsa:2048" or "ec")."""
    opts = ["-pkeyopt", "ec_paramgen_curve:P-256"] if key == "ec" else []
    openssl("req", "-x509", "-newkey", key, *opts, "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=ca", cwd=d)
    openssl("req", "-newkey", key, *opts, "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
            "/CN=server", cwd=d)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.crt", "-days", "2", "-extfile", "server.ext", cwd=d)


class Readme(unittest.TestCase):
    def check(self, service, collector):
        p = subprocess.run([CHECK, "--config", service, collector], capture_output=True, timeout=60)
        out = p.stdout.decode()
        self.assertEqual((p.returncode, out, p.stderr.decode()), (0, "", ""))

    def promtool(self, reply):
        self.assertEqual(reply.status, 200, reply.text)
        p = subprocess.run(["promtool", "check", "metrics"], input=reply.body, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, (p.stdout + p.stderr).decode() + "\n" + reply.text)

    def run_block(self, line, block, doc):
        with tempfile.TemporaryDirectory(prefix="quill-readme-") as d:
            k = kind(doc)
            web = None
            if k == "entities":
                service = harness.service("info")
                collector = "entities:\n" + watch(block, doc, d)
            elif k == "web":
                web = block
                service = harness.service("info", "extensions:\n  web_config_file: {dir}/web.yml\n")
                collector = ONE_FILE
            else:
                service = served_here(watch(block, doc.get("entities"), d))
                collector = service if "entities" in doc else ONE_FILE
            files = {"watched": "42\n"}
            if web is None:
                self.serve(service, collector, files, None)
                return
            # Each key type a certificate commonly has, the scrape over TLS
            # 1.2 (where the cipher suites apply) and over the newest version.
            for key in ("rsa:2048", "ec"):
                with self.subTest("README.md:%d" % line, key=key):
                    pki = os.path.join(d, key.split(":")[0])
                    os.makedirs(pki)
                    make_pki(pki, key)
                    self.serve(service, collector, files, (pki, web))

    def serve(self, service, collector, files, tls):
        with Exporter(service, collector_config=collector, files=files, start=False) as e:
            if collector is service:
                e.collector_path = e.config_path
                e.env["QUILLSTAT_COLLECTOR_CONFIG"] = e.config_path
            headers = {}
            if tls is not None:
                pki, web = tls
                for name in ("server.crt", "server.key", "ca.crt"):
                    with open(os.path.join(pki, name), "rb") as f:
                        e.write(name, f.read())
                e.write("web.yml", web)
                users = yaml.safe_load(web).get("basic_auth_users") or {}
                for user in users:
                    # The example tells its password in a comment.
                    m = re.search(r'password "([^"]*)"', web)
                    self.assertIsNotNone(m, "the example does not tell the password of %s" % user)
                    headers = basic(user, m.group(1))
            self.check(e.config_path, e.collector_path)
            e.start()
            e.wait_ready()
            if tls is None:
                self.promtool(e.get())
            else:
                for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.MAXIMUM_SUPPORTED):
                    ctx = ssl.create_default_context(cafile=os.path.join(tls[0], "ca.crt"))
                    ctx.maximum_version = version
                    self.promtool(tls_request(e.port, ctx, headers=headers))
            self.assertEqual(e.stop(), 0)
            errors = [m for lv, m in harness.log_entries(e.log()) if lv == "ERROR"]
            self.assertEqual(errors, [])

    def test_every_yaml_example(self):
        with open(README, encoding="utf-8") as f:
            blocks = yaml_blocks(f.read())
        self.assertGreater(len(blocks), 0)
        for line, block in blocks:
            with self.subTest("README.md:%d" % line):
                self.run_block(line, block, yaml.safe_load(block))


if __name__ == "__main__":
    harness.main()
