"""TLS and basic authentication from the web configuration file: scrapes over
TLS verified against a certificate authority made by the test, client
certificates, plain HTTP sent to the TLS port, users with bcrypt hashes,
certificates replaced while serving, and files that end the start."""
import base64
import http.client
import os
import select
import socket
import ssl
import subprocess
import time
import unittest

import harness
from harness import Exporter, log_entries, wait_for

SERVICE = harness.service(extra="""extensions:
  web_config_file: %s
entities:
  - file: {dir}/value
    name: value
    help: A value.
""")

# bcrypt hashes (cost 4) of "secret" and "other".
SECRET_HASH = "$2b$04$971UVJuLzWkfvSco1.dFV.Uo6SCU53XwUtK80/MypERi3iVUoiSce"
OTHER_HASH = "$2y$04$3vmv9lZ31BottZWweX0E2.mfXFo7TVjYj9i5HSR/2U4WsIoBMoznq"
# A hash of bcrypt's highest cost (31): checking a password against it takes
# longer than any test runs.
ENDLESS_HASH = "$2b$31$" + "O" * 22 + "a" * 31


def openssl(*args, cwd):
    p = subprocess.run(["openssl"] + list(args), cwd=cwd, capture_output=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("openssl %s failed: %s" % (" ".join(args), p.stderr.decode()))


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            name + ".key", "-out", name + ".crt", "-days", "2", "-subj", "/CN=" + name, cwd=d)


def make_cert(d, ca, name, server=True):
    """A key and a certificate signed by ca, for 127.0.0.1 (server) or a client."""
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
            "-out", name + ".csr", "-subj", "/CN=" + name, cwd=d)
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n" if server
                else "extendedKeyUsage=clientAuth\n")
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial",
            "-out", name + ".crt", "-days", "2", "-extfile", ext, cwd=d)


class Pki:
    """A CA with a server certificate and a client certificate, a second
    server certificate from the same CA, and a client certificate from a CA
    the server does not trust."""

    def __init__(self, d):
        self.dir = d
        make_ca(d, "ca")
        make_cert(d, "ca", "server")
        make_cert(d, "ca", "server2")
        make_cert(d, "ca", "client", server=False)
        make_ca(d, "otherca")
        make_cert(d, "otherca", "stranger", server=False)

    def path(self, name):
        return os.path.join(self.dir, name)

    def client_context(self, cert=None):
        ctx = ssl.create_default_context(cafile=self.path("ca.crt"))
        if cert:
            ctx.load_cert_chain(self.path(cert + ".crt"), self.path(cert + ".key"))
        return ctx


def tls_request(port, ctx, path="/metrics", headers=None):
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return harness.Reply(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


def peer_serial(port, ctx):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            return s.getpeercert()["serialNumber"]


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


class Served(unittest.TestCase):
    def setUp(self):
        self.e = Exporter(SERVICE % "{dir}/web.yml", files={"value": "42\n"}, start=False)
        self.addCleanup(self.e.close)
        self.pki = Pki(self.e.dir)

    def start(self, web):
        self.e.write("web.yml", web)
        self.e.start()
        self.e.wait_ready()

    def test_scrape_over_tls_and_plain_http_refused(self):
        self.start("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n")
        ctx = self.pki.client_context()
        r = tls_request(self.e.port, ctx)
        self.assertEqual(r.status, 200)
        self.assertIn(b"quill_value 42\n", r.body)
        # Plain HTTP to the TLS port gets a plain refusal, and the service
        # goes on serving.
        plain = self.e.get("/metrics")
        self.assertEqual(plain.status, 400)
        self.assertEqual(plain.text, "Client sent an HTTP request to an HTTPS server.\n")
        for path in ["/healthz", "/"]:
            self.assertEqual(tls_request(self.e.port, ctx, path).status, 200)
        # A client that does not trust the server's CA refuses it.
        with self.assertRaises(ssl.SSLCertVerificationError):
            tls_request(self.e.port, ssl.create_default_context(cafile=self.pki.path("otherca.crt")))
        self.assertEqual(tls_request(self.e.port, ctx).status, 200)
        self.assertEqual(self.e.stop(), 0)
        self.assertIn(("Listening and serving quillstat on [https://127.0.0.1:%d]\n" % self.e.port).encode(),
                      self.e.stdout)

    def test_minimum_version(self):
        self.start("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  min_version: TLS13\n")
        old = self.pki.client_context()
        old.maximum_version = ssl.TLSVersion.TLSv1_2
        with self.assertRaises(ssl.SSLError):
            tls_request(self.e.port, old)
        self.assertEqual(tls_request(self.e.port, self.pki.client_context()).status, 200)

    def test_cipher_suites_up_to_tls12(self):
        self.start("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  max_version: TLS12\n"
                   "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256]\n")
        ctx = self.pki.client_context()
        with socket.create_connection(("127.0.0.1", self.e.port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                self.assertEqual(s.cipher()[:2], ("ECDHE-ECDSA-CHACHA20-POLY1305", "TLSv1.2"))
        # A client that offers none of them is refused.
        ctx.set_ciphers("ECDHE-ECDSA-AES128-GCM-SHA256")
        with self.assertRaises(ssl.SSLError):
            tls_request(self.e.port, ctx)

    def test_client_certificates_required_and_verified(self):
        self.start("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n")
        for cert in [None, "stranger"]:
            with self.subTest(client_cert=cert):
                # Under TLS 1.3 the refusal can reach the client after its
                # side of the handshake, on the first read.
                with self.assertRaises((ssl.SSLError, ConnectionError)):
                    tls_request(self.e.port, self.pki.client_context(cert))
        r = tls_request(self.e.port, self.pki.client_context("client"))
        self.assertEqual(r.status, 200)
        self.assertIn(b"quill_value 42\n", r.body)

    def test_basic_auth_on_every_path(self):
        self.start("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "basic_auth_users:\n  alice: %s\n  bob: '%s'\n" % (SECRET_HASH, OTHER_HASH))
        ctx = self.pki.client_context()
        refused = [("no header", {}), ("wrong password", basic("alice", "wrong")),
                   ("another user's password", basic("alice", "other")), ("unknown user", basic("carol", "secret")),
                   ("other scheme", {"Authorization": "Bearer secret"}),
                   ("no colon", {"Authorization": "Basic " + base64.b64encode(b"alice").decode()})]
        for path in ["/metrics", "/healthz", "/", "/nowhere"]:
            for name, headers in refused:
                with self.subTest(path=path, case=name):
                    r = tls_request(self.e.port, ctx, path, headers)
                    self.assertEqual(r.status, 401)
                    self.assertEqual(r.header("WWW-Authenticate"), "Basic")
                    self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                    self.assertEqual(r.text, "Unauthorized\n")
            with self.subTest(path=path, case="right passwords"):
                # Twice each: the second check comes from the cache.
                for _ in range(2):
                    want = 404 if path == "/nowhere" else 200
                    self.assertEqual(tls_request(self.e.port, ctx, path, basic("alice", "secret")).status, want)
                    self.assertEqual(tls_request(self.e.port, ctx, path, basic("bob", "other")).status, want)
        self.assertIn(b"quill_value 42\n", tls_request(self.e.port, ctx, "/metrics", basic("alice", "secret")).body)
        self.assertEqual(self.e.stop(), 0)
        # Neither passwords nor hashes reach the log or the console.
        everything = self.e.log() + self.e.stdout.decode() + self.e.stderr.decode()
        for secret in ["secret", SECRET_HASH, OTHER_HASH, "$2b$04$", "$2y$04$"]:
            self.assertNotIn(secret, everything)

    def test_basic_auth_without_tls(self):
        self.start("basic_auth_users:\n  alice: %s\n" % SECRET_HASH)
        self.assertEqual(self.e.get("/healthz").status, 401)
        self.assertEqual(self.e.get("/healthz", headers=basic("alice", "secret")).status, 200)
        self.assertEqual(self.e.stop(), 0)
        self.assertIn(("Listening and serving quillstat on [http://127.0.0.1:%d]\n" % self.e.port).encode(),
                      self.e.stdout)

    def test_wrong_passwords_hold_up_no_known_client(self):
        self.start("basic_auth_users:\n  alice: %s\n  bob: '%s'\n  carol: %s\n" % (SECRET_HASH, OTHER_HASH, ENDLESS_HASH))
        # Wrong passwords get their 401 as before; alice's right one passes
        # and is known good from then on.
        self.assertEqual(self.e.get("/metrics", headers=basic("alice", "wrong")).status, 401)
        self.assertEqual(self.e.get("/metrics", headers=basic("alice", "secret")).status, 200)
        # Checks of carol's password never end: sent on connections of their
        # own, they fill the lane of checks until one is turned away, and the
        # lane stays full for the rest of the test.
        carol = b"GET /metrics HTTP/1.1\r\nHost: t\r\nAuthorization: %s\r\n\r\n" % \
            basic("carol", "anything")["Authorization"].encode()
        held = []
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", self.e.port), timeout=10)
            self.addCleanup(s.close)
            s.sendall(carol)
            held.append(s)
        replies = {}

        def turned_away():
            readable, _, _ = select.select([s for s in held if s not in replies], [], [], 0)
            for s in readable:
                replies[s] = s.recv(65536)
            return [r for r in replies.values() if r.startswith(b"HTTP/1.1 503 ")]
        refused = wait_for(turned_away)
        self.assertTrue(refused, "no check was turned away: %r" % list(replies.values()))
        # Beyond the lane's bound: the standard 503, the credentials unchecked,
        # and the connection closes.
        self.assertIn(b"\r\nContent-Type: text/plain; charset=utf-8\r\n", refused[0])
        self.assertIn(b"\r\nConnection: close\r\n", refused[0])
        self.assertTrue(refused[0].endswith(b"\r\n\r\nService Unavailable\n"), refused[0])
        # Known credentials are answered however full the lane is: scrapes on
        # the workers, pages on the network threads.
        for path in ["/metrics", "/healthz"]:
            with self.subTest(path=path):
                r = self.e.get(path, headers=basic("alice", "secret"))
                self.assertEqual(r.status, 200)
        self.assertIn(b"quill_value 42\n", self.e.get("/metrics", headers=basic("alice", "secret")).body)
        # Credentials not known yet wait for the lane like any other, and
        # beyond it are turned away unchecked, right or wrong.
        for user, password in [("bob", "other"), ("alice", "wrong")]:
            with self.subTest(user=user, password=password):
                r = self.e.get("/metrics", headers=basic(user, password))
                self.assertEqual(r.status, 503)
                self.assertEqual(r.text, "Service Unavailable\n")
        # Without credentials, the 401 comes at once.
        self.assertEqual(self.e.get("/metrics").status, 401)
        self.assertEqual(self.e.stop(), 0)

    def test_requests_without_credentials_never_wait_for_the_workers(self):
        # Every scrape worker and the whole queue behind them are held by
        # alice's scrapes, each waiting on a pipe that says nothing (deadlines
        # honoured, a long timeout announced). A request without credentials
        # gets its 401 at once all the same: it never takes a worker.
        e = Exporter(harness.service(extra="""extensions:
  web_config_file: {dir}/web.yml
  honor_scrape_timeout: true
entities:
  - file: {dir}/held
    name: held
"""), start=False)
        self.addCleanup(e.close)
        os.mkfifo(e.path("held"))
        writer = os.open(e.path("held"), os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, writer)
        e.write("web.yml", "basic_auth_users:\n  alice: %s\n" % SECRET_HASH)
        e.start()
        e.wait_ready()
        # Known good from here on.
        self.assertEqual(e.get("/healthz", headers=basic("alice", "secret")).status, 200)
        scrape = b"GET /metrics HTTP/1.1\r\nHost: t\r\nAuthorization: %s\r\n" \
            b"X-Prometheus-Scrape-Timeout-Seconds: 3600\r\n\r\n" % basic("alice", "secret")["Authorization"].encode()
        held = []
        for _ in range(100):
            s = socket.create_connection(("127.0.0.1", e.port), timeout=10)
            self.addCleanup(s.close)
            s.sendall(scrape)
            held.append(s)
        replies = {}

        def queue_full():
            readable, _, _ = select.select([s for s in held if s not in replies], [], [], 0)
            for s in readable:
                replies[s] = s.recv(65536)
            return [r for r in replies.values() if r.startswith(b"HTTP/1.1 503 ")]
        self.assertTrue(wait_for(queue_full), "the workers' queue never filled: %r" % list(replies.values()))
        for path in ["/metrics", "/healthz"]:
            with self.subTest(path=path):
                r = e.get(path)
                self.assertEqual(r.status, 401)
                self.assertEqual(r.text, "Unauthorized\n")
        # A scrape with credentials still waits its turn behind the others:
        # turned away while the queue is full.
        self.assertEqual(e.get("/metrics", headers=basic("alice", "secret")).status, 503)
        self.assertEqual(e.stop(), 0)

    def test_certificate_replaced_while_serving(self):
        # A handshake looks at the files when a second has passed since the
        # last look. The service's steady clock is the test's monotonic one:
        # once more than a second has passed since the last handshake ended
        # (and so since the last look), the next handshake looks, and the
        # very first handshake after each change must show it.
        self.start("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n")
        ctx = self.pki.client_context()
        first = peer_serial(self.e.port, ctx)
        last = time.monotonic()

        def after_a_quiet_second():
            self.assertTrue(wait_for(lambda: time.monotonic() > last + 1.0, interval=0.05))
            return peer_serial(self.e.port, ctx)

        def errors():
            return [m for lvl, m in log_entries(self.e.log())
                    if lvl == "ERROR" and m.startswith("TLS certificate") and "do not match" in m]

        # A certificate that does not match the key keeps the old pair in use.
        os.replace(self.pki.path("server2.crt"), self.pki.path("server.crt"))
        self.assertEqual(after_a_quiet_second(), first)
        last = time.monotonic()
        self.assertEqual(len(errors()), 1, self.e.log())
        # The matching key completes the new pair: new connections get it.
        os.replace(self.pki.path("server2.key"), self.pki.path("server.key"))
        second = after_a_quiet_second()
        self.assertNotEqual(second, first, "the new certificate was not served after a quiet second")
        self.assertIn(("INFO", "TLS certificate %s reloaded" % self.pki.path("server.crt")), log_entries(self.e.log()))
        self.assertEqual(len(errors()), 1, self.e.log())
        self.assertEqual(tls_request(self.e.port, ctx).status, 200)


class EndsTheStart(unittest.TestCase):
    def test_broken_web_configuration(self):
        pair = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
        cases = [
            (None, "open {dir}/web.yml: no such file or directory"),
            ("tls_server_config: [\n", "yaml: line 2: did not find expected node content"),
            ("tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n",
             "open {dir}/missing.crt: no such file or directory"),
            ("tls_server_config:\n  cert_file: web.yml\n  key_file: server.key\n",
             "certificate {dir}/web.yml: no start line"),
            ("tls_server_config:\n  cert_file: server2.crt\n  key_file: server.key\n",
             "certificate {dir}/server2.crt and key {dir}/server.key do not match"),
            (pair + "  cipher_suites: [TLS_RSA_WITH_RC4_128_MD5_NOT]\n",
             "cipher suite \"TLS_RSA_WITH_RC4_128_MD5_NOT\": unknown"),
            (pair + "  client_auth_type: Sometimes\n",
             "line 4: tls_server_config.client_auth_type: unknown value \"Sometimes\" (one of NoClientCert, "
             "RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert)"),
            ("basic_auth_users:\n  alice: $6$salt$notbcrypt\n",
             "line 2: basic_auth_users.alice: not a bcrypt hash (one that begins with $2y$, $2b$ or $2a$)"),
            ("basic_auth_users:\n  alice: secret\n  colour: red\n",
             "line 2: basic_auth_users.alice: not a bcrypt hash (one that begins with $2y$, $2b$ or $2a$)"),
            ("", "the file sets neither tls_server_config nor basic_auth_users"),
        ]
        with Exporter(SERVICE % "{dir}/web.yml", start=False) as base:
            pki = Pki(base.dir)
            for web, problem in cases:
                with self.subTest(problem=problem):
                    path = base.path("web.yml")
                    if web is None:
                        if os.path.exists(path):
                            os.remove(path)
                    else:
                        base.write("web.yml", web)
                    base.stdout = base.stderr = b""
                    base.start()
                    self.assertEqual(base.wait(), 1)
                    last = base.stderr.decode().splitlines()[-1]
                    self.assertRegex(last, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
                    self.assertEqual(last[20:], "web config file %s: %s" % (path, problem.format(dir=pki.dir)))
                    self.assertEqual(base.stdout, b"")


if __name__ == "__main__":
    harness.main()
