"""The Debian package as an operator gets it: built with cpack from the build
folder, its file list and modes, lintian, and the unpacked tree run as an
unprivileged user against the packaged sample configuration; the manual
page, the completion script and the systemd units. Needs no running systemd.

QUILLSTAT_BUILD_DIR names the (release) build folder."""
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import free_port, request, wait_for, wait_port  # noqa: E402

BUILD = os.environ.get("QUILLSTAT_BUILD_DIR", "")

# Path in the package -> mode, as dpkg-deb -c lists them.
EXPECTED = {
    "./usr/bin/quillstat": "-rwxr-xr-x",
    "./usr/share/man/man1/quillstat.1.gz": "-rw-r--r--",
    "./usr/share/bash-completion/completions/quillstat": "-rw-r--r--",
    "./usr/share/zsh/vendor-completions/_quillstat": "-rw-r--r--",
    "./lib/systemd/system/quillstat.service": "-rw-r--r--",
    "./lib/systemd/system/quillstat.socket": "-rw-r--r--",
    "./etc/talvo-exporter/quillstat.yaml": "-rw-r--r--",
    "./etc/default/quillstat": "-rw-r--r--",
    "./usr/share/doc/quillstat/LICENSE": "-rw-r--r--",
    "./usr/share/doc/quillstat/README.md": "-rw-r--r--",
    "./usr/share/doc/quillstat/copyright": "-rw-r--r--",
    "./usr/share/doc/quillstat/changelog.gz": "-rw-r--r--",
}


def run(cmd, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("timeout", 300)
    return subprocess.run(cmd, **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="quill-pkg-")
        out = os.path.join(cls.tmp.name, "out")
        r = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out])
        if r.returncode != 0:
            raise AssertionError("cpack failed:\n" + r.stdout.decode() + r.stderr.decode())
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        ddebs = [f for f in os.listdir(out) if f.endswith(".ddeb")]
        if len(debs) != 1 or len(ddebs) != 1:
            raise AssertionError("expected one .deb and one .ddeb in %s" % os.listdir(out))
        cls.deb = os.path.join(out, debs[0])
        cls.ddeb = os.path.join(out, ddebs[0])
        # The unpacked tree, readable by an unprivileged user.
        cls.root = os.path.join(cls.tmp.name, "root")
        os.mkdir(cls.root)
        r = run(["dpkg-deb", "-x", cls.deb, cls.root])
        if r.returncode != 0:
            raise AssertionError("dpkg-deb -x failed: " + r.stderr.decode())
        os.chmod(cls.tmp.name, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def listing(self, deb):
        r = run(["dpkg-deb", "-c", deb])
        self.assertEqual(r.returncode, 0, r.stderr)
        files = {}
        for line in r.stdout.decode().splitlines():
            parts = line.split()
            files[parts[5]] = (parts[0], parts[1], int(parts[2]))
        return files

    def test_files_and_modes(self):
        files = self.listing(self.deb)
        expected = dict(EXPECTED)
        if os.path.exists(os.path.join(BUILD, "quillstat-check")):
            expected["./usr/bin/quillstat-check"] = "-rwxr-xr-x"
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertIn(path, files)
                self.assertEqual(files[path][0], mode)
                self.assertEqual(files[path][1], "root/root")
        # The installed binary is stripped and small; its debug symbols are
        # in the -dbgsym package under its build id.
        self.assertLess(files["./usr/bin/quillstat"][2], 10 * 1024 * 1024)
        binary = os.path.join(self.root, "usr/bin/quillstat")
        sections = run(["readelf", "-S", "-W", binary]).stdout.decode()
        self.assertNotIn(".debug_info", sections)
        self.assertIn(".gnu_debuglink", sections)
        notes = run(["readelf", "-n", binary]).stdout.decode()
        build_id = re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)
        debug = "./usr/lib/debug/.build-id/%s/%s.debug" % (build_id[:2], build_id[2:])
        self.assertIn(debug, self.listing(self.ddeb))

    def test_control(self):
        def field(name):
            return run(["dpkg-deb", "-f", self.deb, name]).stdout.decode().strip()
        self.assertEqual(field("Package"), "quillstat")
        depends = field("Depends")
        for dep in ("libc6", "adduser", "libsystemd0"):
            self.assertIn(dep, depends)
        r = run(["dpkg-deb", "--ctrl-tarfile", self.deb])
        ctrl = os.path.join(self.tmp.name, "ctrl")
        os.makedirs(ctrl, exist_ok=True)
        run(["tar", "-x", "-C", ctrl], input=r.stdout)
        with open(os.path.join(ctrl, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/talvo-exporter/quillstat.yaml", "/etc/default/quillstat"])
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                path = os.path.join(ctrl, script)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
                self.assertEqual(run(["sh", "-n", path]).returncode, 0)
        with open(os.path.join(self.root, "usr/share/doc/quillstat/copyright")) as f:
            self.assertIn("License: Apache-2.0", f.read())

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_reports_no_error(self):
        r = run(["lintian", "--allow-root", self.deb])
        out = r.stdout.decode()
        for line in out.splitlines():
            if line.startswith(("W:", "I:")):
                print("lintian: " + line, file=sys.stderr)
        errors = [line for line in out.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], out + r.stderr.decode())

    def test_manual_page(self):
        page = os.path.join(self.root, "usr/share/man/man1/quillstat.1.gz")
        r = run(["man", "--warnings", "-l", page], env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode(), "")
        text = r.stdout.decode()
        for want in ("quillstat - Prometheus exporter", "DESCRIPTION", "CONFIGURATION", "OPTIONS",
                     "/etc/talvo-exporter/quillstat.yaml", "path_as_label_enabled", "--rate_limit_interval=1s",
                     "QUILLSTAT_COLLECTOR_CONFIG"):
            with self.subTest(want=want):
                self.assertIn(want, text)
        # The description comes before the options, as the binary orders them.
        self.assertLess(text.index("CONFIGURATION"), text.index("OPTIONS"))

    def test_completion_scripts(self):
        bash = os.path.join(self.root, "usr/share/bash-completion/completions/quillstat")
        self.assertEqual(run(["bash", "-n", bash]).returncode, 0)
        with open(bash) as f:
            self.assertIn("complete -F _quillstat_bash_autocomplete", f.read())
        with open(os.path.join(self.root, "usr/share/zsh/vendor-completions/_quillstat")) as f:
            self.assertTrue(f.read().startswith("#compdef quillstat\n"))

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_units_verify(self):
        # The units name /usr/bin/quillstat; verify copies that name the
        # unpacked binary instead (with --root, systemd-analyze would also
        # need the system's own units in the tree).
        units = os.path.join(self.tmp.name, "units")
        os.makedirs(units, exist_ok=True)
        names = []
        for name in ("quillstat.service", "quillstat.socket"):
            with open(os.path.join(self.root, "lib/systemd/system", name)) as f:
                text = f.read()
            with open(os.path.join(units, name), "w") as f:
                f.write(text.replace("/usr/bin/quillstat", os.path.join(self.root, "usr/bin/quillstat")))
            names.append(os.path.join(units, name))
        r = run(["systemd-analyze", "verify", "--man=no"] + names)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        r = run(["systemd-analyze", "security", "--offline=true", names[0]])
        score = re.search(r"Overall exposure level for quillstat.service: ([0-9.]+)", r.stdout.decode())
        self.assertIsNotNone(score, r.stdout.decode() + r.stderr.decode())
        print("systemd-analyze security: %s" % score.group(1), file=sys.stderr)
        self.assertLessEqual(float(score.group(1)), 2.0)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to change user")
    def test_unpacked_binary_serves_the_sample_configuration_unprivileged(self):
        # The packaged configuration, with a free port and a log directory
        # the user can write (the unit's LogsDirectory= gives it one).
        with open(os.path.join(self.root, "etc/talvo-exporter/quillstat.yaml")) as f:
            sample = f.read()
        self.assertIn("log_path: /var/log/quillstat/quillstat.log", sample)
        nobody = pwd.getpwnam("nobody")
        port = free_port()
        run_dir = os.path.join(self.tmp.name, "run")
        os.makedirs(run_dir, exist_ok=True)
        os.chown(run_dir, nobody.pw_uid, nobody.pw_gid)
        log_path = os.path.join(run_dir, "quillstat.log")
        config = os.path.join(self.tmp.name, "quillstat.yaml")
        with open(config, "w") as f:
            f.write(re.sub(r"(?m)^port: \d+$", "port: %d" % port, sample)
                    .replace("/var/log/quillstat/quillstat.log", log_path))
        os.chmod(config, 0o644)
        env = dict(os.environ, QUILLSTAT_COLLECTOR_CONFIG=config)
        binary = os.path.join(self.root, "usr/bin/quillstat")
        proc = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", binary,
                                 "--config", config], env=env, cwd=run_dir,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(wait_port(port, 15, proc), proc.stderr.read1(65536) if proc.poll() is not None else "")
            with open("/proc/%d/status" % proc.pid) as f:
                uids = [line.split()[1:] for line in f if line.startswith("Uid:")][0]
            self.assertEqual(set(uids), {str(nobody.pw_uid)})
            r = request(port, "/metrics")
            self.assertEqual(r.status, 200)
            self.assertIn(b"quill_pid_max ", r.body)
            self.assertIn(b"quill_file_max ", r.body)
            self.assertEqual(request(port, "/healthz").status, 200)
            self.assertTrue(wait_for(lambda: proc.poll() is not None or harness.sigterm_taken(proc.pid)))
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=15)
            self.assertEqual(proc.returncode, 0, err)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        with open(log_path) as f:
            self.assertIn("Server gracefully stopped", f.read())
        self.assertEqual(os.stat(log_path).st_uid, nobody.pw_uid)


if __name__ == "__main__":
    if not BUILD or not os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")):
        print("QUILLSTAT_BUILD_DIR does not name a configured build folder", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
