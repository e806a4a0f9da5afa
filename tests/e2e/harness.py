"""Starts the real quillstat binary in a temporary directory and talks to it.

Each Exporter gets its own folder holding its YAML file (pointed at by both
--config and QUILLSTAT_COLLECTOR_CONFIG), its watched files and its log file,
and a free port on 127.0.0.1.
"""
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("QUILLSTAT_BIN", "")
TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata")


def testdata(name, mode="r"):
    """The golden text tests/testdata/name, which the unit tests read too
    (bytes when mode is "rb")."""
    with open(os.path.join(TESTDATA, name), mode) as f:
        return f.read()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _signal_masks(path):
    with open(path) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["SigCgt"].strip(), 16), int(fields["SigBlk"].strip(), 16)


def sigterm_taken(pid):
    """True when the process catches SIGTERM with a handler, or every one of
    its threads keeps it blocked (a watcher that waits for it); also true when
    /proc cannot tell. One thread alone blocking everything is no sign: a
    thread being created has all signals blocked for a moment."""
    bit = 1 << (15 - 1)
    try:
        caught, _ = _signal_masks("/proc/%d/status" % pid)
        if caught & bit:
            return True
        for _ in range(2):
            tasks = os.listdir("/proc/%d/task" % pid)
            if not all(_signal_masks("/proc/%d/task/%s/status" % (pid, t))[1] & bit for t in tasks):
                return False
            time.sleep(0.02)
        return True
    except FileNotFoundError:
        return False
    except (OSError, KeyError, ValueError):
        return True


def listens(pid, port):
    """True when process pid holds the listening TCP socket on 127.0.0.1:port
    (not some other process that happens to listen there); also true when
    /proc cannot tell."""
    try:
        inodes = set()
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                parts = line.split()
                local, state, inode = parts[1], parts[3], parts[9]
                if state == "0A" and local == "0100007F:%04X" % port:
                    inodes.add(inode)
        if not inodes:
            return False
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                return True
        return False
    except FileNotFoundError:
        return False
    except (OSError, IndexError, StopIteration):
        return True


def wait_port(port, timeout=10.0, proc=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")


def request(port, path, method="GET", headers=None, timeout=10.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        body = r.read()
        return Reply(r.status, r.getheaders(), body)
    finally:
        conn.close()


class Exporter:
    """One run of the exporter. Use as a context manager or call stop()."""

    def __init__(self, config_text="", args=None, files=None, env=None, port=None,
                 collector_config=None, log_name="quillstat.log", start=True, cwd=None, prefix=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="quill-e2e-")
        self.dir = self.tmp.name
        self.auto_port = port is None
        self.port = port if port is not None else free_port()
        self.config_template = config_text
        self.log_path = os.path.join(self.dir, log_name)
        for name, content in (files or {}).items():
            self.write(name, content)
        text = config_text.replace("{dir}", self.dir).replace("{port}", str(self.port)) \
            .replace("{log}", self.log_path)
        self.config_path = os.path.join(self.dir, "quillstat.yaml")
        with open(self.config_path, "w") as f:
            f.write(text)
        self.collector_path = self.config_path
        if collector_config is not None:
            self.collector_path = os.path.join(self.dir, "collector.yaml")
            with open(self.collector_path, "w") as f:
                f.write(collector_config.replace("{dir}", self.dir))
        self.args = ["--config", self.config_path] if args is None else \
            [a.replace("{dir}", self.dir) for a in args]
        self.env = dict(os.environ)
        self.env["QUILLSTAT_COLLECTOR_CONFIG"] = self.collector_path
        self.env.pop("COLUMNS", None)
        if env:
            self.env.update(env)
        self.cwd = cwd or self.dir
        # Words put before the binary (for example a namespace wrapper that
        # execs it, so the process id stays the binary's).
        self.prefix = list(prefix or [])
        self.proc = None
        self.stdout = b""
        self.stderr = b""
        if start:
            self.start()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(p, mode) as f:
            f.write(content)
        return p

    def start(self):
        self.proc = subprocess.Popen(self.prefix + [BIN] + self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self.env, cwd=self.cwd)

    def wait_ready(self, timeout=10.0):
        for attempt in range(3):
            if wait_port(self.port, timeout, self.proc) and \
                    wait_for(lambda: self.proc.poll() is not None or listens(self.proc.pid, self.port), timeout) \
                    and self.proc.poll() is None:
                break
            self.stop()
            # A port chosen here can be taken by another process between its
            # choice and the bind; choose again.
            if self.auto_port and attempt < 2 and b"address already in use" in self.stderr:
                self.port = free_port()
                with open(self.config_path, "w") as f:
                    f.write(self.config_template.replace("{dir}", self.dir).replace("{port}", str(self.port))
                            .replace("{log}", self.log_path))
                for name in os.listdir(self.dir):
                    if name.startswith(os.path.basename(self.log_path)):
                        os.remove(os.path.join(self.dir, name))
                self.stdout = self.stderr = b""
                self.start()
                continue
            raise AssertionError("exporter did not start listening; stderr:\n"
                                 + self.stderr.decode("utf-8", "replace"))
        self.wait_signals(timeout)

    def wait_signals(self, timeout=10.0):
        """Waits until the signal watcher has taken over SIGTERM. The listener
        can open a moment before that, and a SIGTERM in between ends the
        process with the signal's default effect."""
        if not wait_for(lambda: self.proc.poll() is not None or sigterm_taken(self.proc.pid), timeout):
            raise AssertionError("the signal watcher did not take SIGTERM in time")

    def get(self, path="/metrics", **kw):
        return request(self.port, path, **kw)

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=15.0):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("exporter did not exit in time")
        self.stdout += out
        self.stderr += err
        return self.proc.returncode

    def stop(self, sig=signal.SIGTERM, timeout=15.0):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait(timeout)

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run_once(args, env=None, collector_config="", timeout=15.0, cwd=None):
    """Runs the binary to completion (help, errors); returns (status, out, err)."""
    with tempfile.TemporaryDirectory(prefix="quill-e2e-") as d:
        cpath = os.path.join(d, "collector.yaml")
        with open(cpath, "w") as f:
            f.write(collector_config)
        e = dict(os.environ)
        e.pop("COLUMNS", None)
        e["QUILLSTAT_COLLECTOR_CONFIG"] = cpath
        if env:
            e.update(env)
        p = subprocess.run([BIN] + list(args), capture_output=True, env=e, timeout=timeout,
                           cwd=cwd or d)
        return p.returncode, p.stdout, p.stderr


def service(level="debug", extra="", log_path="{log}", log_keys=""):
    """The service configuration the tests start from: the test's port on
    127.0.0.1 and its own log file at level, with log_keys (indented lines)
    in the log section, then extra (YAML text, taken as it is). The text
    starts with an empty line, so the first key is on line 2 and, without
    log_keys, extra starts on line 7. Exporter fills in {port}, {log} and
    {dir}."""
    return "\naddress: 127.0.0.1\nport: {port}\nlog:\n  level: %s\n  log_path: %s\n%s" % (
        level, log_path, log_keys) + extra


# The service file most tests use: debug level, so the log shows everything.
SERVICE_DEBUG = service()


def entity(name, file=None, extra=""):
    """One entry of an entities list: file (by default {dir}/name) read as the
    gauge name; extra holds more keys, each line indented by four."""
    return "  - file: %s\n    name: %s\n%s" % ("{dir}/" + name if file is None else file, name, extra)


def entities(*entries):
    """An entities section of the entries made by entity()."""
    return "entities:\n" + "".join(entries)


# One file that is never there: every scrape served logs exactly one
# "Error reading" line.
MISSING_FILE = "\n" + entities(entity("gone", "{dir}/missing"))


def _project_version():
    """The version the build gives the service: handed over by ctest, else
    read from the project's build file."""
    if os.environ.get("QUILLSTAT_VERSION"):
        return os.environ["QUILLSTAT_VERSION"]
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(top) as f:
        m = re.search(r"^project\(quillstat VERSION (\S+)", f.read(), re.M)
    return m.group(1)


VERSION = _project_version()
VERSION_LINE = 'level=info msg="quillstat version: %s\\n"\n' % VERSION


def open_in(pid, path):
    """Whether process pid has path open (in its shared descriptor table)."""
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == path:
                return True
        except OSError:
            pass
    return False


def wait_for(pred, timeout=10.0, interval=0.02):
    """Polls pred until it returns a true value (returned) or the time is up (None)."""
    deadline = time.time() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.time() >= deadline:
            return None
        time.sleep(interval)


def log_entries(text):
    """(level, message) of each line of a log file, in order."""
    out = []
    for line in text.splitlines():
        i = line.find("]: ")
        if line.startswith("[") and i >= 0:
            out.append((line[1:line.index("]")], line[i + 3:].lstrip(" ")))
    return out


def namespace_available():
    """True when the binary can be run in private mount and network namespaces
    (root with unshare), which lets a test run the service on its compiled
    default port and log path without touching the host's."""
    try:
        p = subprocess.run(["unshare", "-mn", "true"], capture_output=True, timeout=10)
        return p.returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def isolated_prefix(var_log_dir):
    """Wrapper words that run the binary in private mount and network namespaces,
    with loopback up and var_log_dir mounted over /var/log; the binary is exec'd,
    so the child's process id is the binary's."""
    script = 'ip link set lo up && mount --bind "$1" /var/log && shift && exec "$@"'
    return ["unshare", "-mn", "sh", "-c", script, "sh", var_log_dir]


def ns_request(pid, port, path="/healthz", timeout=5.0):
    """GET on 127.0.0.1:port inside the network namespace of process pid;
    returns the status, or None when nothing answered."""
    code = ("import sys, urllib.request, urllib.error\n"
            "try:\n"
            "    r = urllib.request.urlopen('http://127.0.0.1:%d%s', timeout=%f)\n"
            "    print(r.status)\n"
            "except urllib.error.HTTPError as e:\n"
            "    print(e.code)\n"
            "except Exception:\n"
            "    print(0)\n" % (port, path, timeout))
    p = subprocess.run(["nsenter", "-t", str(pid), "-n", sys.executable, "-c", code],
                       capture_output=True, timeout=timeout + 10)
    try:
        status = int(p.stdout.decode().strip() or "0")
    except ValueError:
        return None
    return status or None


def main():
    if not BIN or not os.path.exists(BIN):
        print("QUILLSTAT_BIN does not name the built binary", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
