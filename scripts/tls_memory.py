#!/usr/bin/env python3
"""Measures what a burst of TLS clients costs the exporter in resident
memory, and how much of it comes back once they have gone.

For each binary given, in turn and for the given number of rounds: starts
it on a loopback port with a `tls_server_config` (a certificate made for
the run), lets it settle after its start, scrapes it a few times over TLS
and reads its resident set (before); opens the clients' connections one after the other,
each with a full handshake and one scrape, and keeps them all open and idle
(at peak, with all of them idle); closes them all and reads the resident set
once a second for the settle time (after, the last reading), then scrapes a
few times over TLS and reads it once more (after scrapes). Prints one line
of figures per binary and round, in kibibytes, and the difference of after
to before.

Figures, not pass or fail; compare the binaries within one run.

  python3 scripts/tls_memory.py main=/path/to/main/quillstat branch=build/quillstat

Settings (environment): QUILL_TLS_CLIENTS (500), QUILL_TLS_SETTLE_SECONDS
(10), QUILL_TLS_ROUNDS (2), QUILL_TLS_CLIENT_VERSION (1.3, or 1.2: the
newest version the clients offer).
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time

CLIENTS = int(os.environ.get("QUILL_TLS_CLIENTS", "500"))
SETTLE = int(os.environ.get("QUILL_TLS_SETTLE_SECONDS", "10"))
ROUNDS = int(os.environ.get("QUILL_TLS_ROUNDS", "2"))
# The newest TLS version the clients offer: "1.3" or "1.2".
CLIENT_VERSION = os.environ.get("QUILL_TLS_CLIENT_VERSION", "1.3")

REQUEST = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True, timeout=60)


def make_pki(d):
    """A CA and a server certificate for 127.0.0.1 signed by it."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=ca", cwd=d)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=server", cwd=d)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "server.ext", cwd=d)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def read_reply(s):
    """Reads one reply with a Content-Length body; returns its bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed inside the reply")
        body += chunk
    return head + b"\r\n\r\n" + body


def scrape(port, ctx):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            s.sendall(REQUEST)
            reply = read_reply(s)
            if not reply.startswith(b"HTTP/1.1 200"):
                raise RuntimeError("scrape answered %r" % reply[:40])


def measure(binary, d, ctx):
    port = free_port()
    cfg = os.path.join(d, "quillstat.yaml")
    with open(cfg, "w") as f:
        f.write("address: 127.0.0.1\nport: %d\nlog:\n  level: info\n  log_path: %s/quillstat.log\n"
                "extensions:\n  web_config_file: %s/web.yml\nentities:\n  - file: %s/value\n    name: value\n"
                % (port, d, d, d))
    env = dict(os.environ, QUILLSTAT_COLLECTOR_CONFIG=cfg)
    proc = subprocess.Popen([binary, "--config", cfg], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env, cwd=d)
    try:
        deadline = time.time() + 30
        while True:
            try:
                scrape(port, ctx)
                break
            except OSError:
                if proc.poll() is not None or time.time() > deadline:
                    raise RuntimeError("%s did not start serving" % binary)
                time.sleep(0.05)
        # Past the service's own settling after its start, then a few
        # scrapes over TLS, as a scraper makes them: what serving TLS at all
        # takes (the TLS library's code, faulted in) is in the figure before.
        time.sleep(1)
        for _ in range(5):
            scrape(port, ctx)
        time.sleep(2)
        before = rss_kib(proc.pid)
        conns = []
        for _ in range(CLIENTS):
            raw = socket.create_connection(("127.0.0.1", port), timeout=30)
            s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
            s.sendall(REQUEST)
            read_reply(s)
            conns.append(s)
        peak = rss_kib(proc.pid)
        for s in conns:
            s.close()
        conns.clear()
        closed = time.time()
        samples = []
        for i in range(1, SETTLE + 1):
            time.sleep(max(0.0, closed + i - time.time()))
            samples.append(rss_kib(proc.pid))
        after = samples[-1]
        for _ in range(5):
            scrape(port, ctx)
        after_scrapes = rss_kib(proc.pid)
        return before, peak, after, after_scrapes, samples
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    bins = []
    for arg in sys.argv[1:]:
        label, _, path = arg.rpartition("=")
        bins.append((label or path, os.path.abspath(path)))
    if not bins:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="quillstat-tls-memory.") as d:
        make_pki(d)
        with open(os.path.join(d, "web.yml"), "w") as f:
            f.write("tls_server_config:\n  cert_file: %s/server.crt\n  key_file: %s/server.key\n" % (d, d))
        with open(os.path.join(d, "value"), "w") as f:
            f.write("42\n")
        ctx = ssl.create_default_context(cafile=os.path.join(d, "ca.crt"))
        if CLIENT_VERSION == "1.2":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        print("clients=%d settle_s=%d tls=%s nproc=%d kernel=%s" % (CLIENTS, SETTLE, CLIENT_VERSION, os.cpu_count(),
                                                                  os.uname().release))
        print("%-10s %5s %12s %12s %12s %14s %14s" % ("binary", "round", "before_kib", "peak_kib",
                                                     "after_kib", "after_scrapes", "after-before"))
        for r in range(1, ROUNDS + 1):
            for label, path in bins:
                before, peak, after, after_scrapes, samples = measure(path, d, ctx)
                print("%-10s %5d %12d %12d %12d %14d %14d" % (label, r, before, peak, after, after_scrapes,
                                                             after - before))
                print("%-10s %5s   after each second: %s" % ("", "", " ".join(str(s) for s in samples)))
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
