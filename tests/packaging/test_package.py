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
    "./usr/share/doc/quillstat/examples/reload.conf": "-rw-r--r--",
    "./usr/share/quillstat/quillstat-rules.yml": "-rw-r--r--",
    "./usr/share/quillstat/quillstat-dashboard.json": "-rw-r--r--",
}


def unit_settings(path):
    """The settings of a unit file: (section, key) -> values in order."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            settings.setdefault((section, key), []).append(value)
    return settings


def seconds(text):
    m = re.fullmatch(r"(\d+)(s|min)?", text)
    return int(m.group(1)) * (60 if m.group(2) == "min" else 1)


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
            expected["./usr/share/man/man1/quillstat-check.1.gz"] = "-rw-r--r--"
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

    def test_checksums_name_the_installed_files(self):
        # What dpkg --verify compares: every file of each package, under its
        # installed path, with the checksum of its content.
        import hashlib
        for deb in (self.deb, self.ddeb):
            with self.subTest(deb=os.path.basename(deb)):
                tree = tempfile.mkdtemp(dir=self.tmp.name)
                self.assertEqual(run(["dpkg-deb", "-R", deb, tree]).returncode, 0)
                with open(os.path.join(tree, "DEBIAN/md5sums")) as f:
                    sums = dict(reversed(line.rstrip("\n").split("  ", 1)) for line in f)
                files = sorted("./" + p for p in sums)
                listed = sorted(p for p, (mode, _, _) in self.listing(deb).items() if mode.startswith("-"))
                self.assertEqual(files, listed)
                for path, md5 in sums.items():
                    with open(os.path.join(tree, path), "rb") as f:
                        self.assertEqual(hashlib.md5(f.read()).hexdigest(), md5, path)
        for path, (mode, owner, _) in self.listing(self.ddeb).items():
            if path.endswith(".debug"):
                self.assertEqual((mode, owner), ("-rw-r--r--", "root/root"), path)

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
        checker = os.path.join(self.root, "usr/share/man/man1/quillstat-check.1.gz")
        if os.path.exists(os.path.join(self.root, "usr/bin/quillstat-check")):
            r = run(["man", "--warnings", "-l", checker], env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr.decode(), "")
            self.assertIn("quillstat-check [--config FILE] [--strict] [COLLECTOR_FILE]", r.stdout.decode())

    def test_completion_scripts(self):
        bash = os.path.join(self.root, "usr/share/bash-completion/completions/quillstat")
        self.assertEqual(run(["bash", "-n", bash]).returncode, 0)
        with open(bash) as f:
            self.assertIn("complete -F _quillstat_bash_autocomplete", f.read())
        with open(os.path.join(self.root, "usr/share/zsh/vendor-completions/_quillstat")) as f:
            self.assertTrue(f.read().startswith("#compdef quillstat\n"))

    def test_unit_settings(self):
        units = os.path.join(self.root, "lib/systemd/system")
        service = unit_settings(os.path.join(units, "quillstat.service"))
        # A start that keeps failing ends as failed: the starts the burst
        # allows, a restart delay apart, fit well inside the window.
        burst = int(service[("Unit", "StartLimitBurst")][-1])
        interval = seconds(service[("Unit", "StartLimitIntervalSec")][-1])
        delay = seconds(service[("Service", "RestartSec")][-1])
        self.assertEqual(service[("Service", "Restart")], ["on-failure"])
        self.assertLess(burst * delay * 2, interval)
        # A non-loopback address exists before the bind.
        self.assertIn("network-online.target", service[("Unit", "After")])
        self.assertIn("network-online.target", service[("Unit", "Wants")])
        # A hang-up signal without reloading on ends the process by the
        # signal: systemd starts it again.
        self.assertIn("SIGHUP", " ".join(service[("Service", "RestartForceExitStatus")]).split())
        # Reloading is an operator's drop-in, which upgrades keep.
        self.assertNotIn(("Service", "ExecReload"), service)
        dropin = unit_settings(os.path.join(self.root, "usr/share/doc/quillstat/examples/reload.conf"))
        self.assertEqual(dropin, {("Service", "ExecReload"): ["/bin/kill -HUP $MAINPID"]})
        # The log directory that the sample configuration names.
        self.assertEqual(service[("Service", "LogsDirectory")], ["quillstat"])
        with open(os.path.join(self.root, "etc/talvo-exporter/quillstat.yaml")) as f:
            self.assertIn("  log_path: /var/log/quillstat/quillstat.log\n", f.read())
        # The service serves one socket: the socket unit passes one.
        socket_unit = unit_settings(os.path.join(units, "quillstat.socket"))
        self.assertEqual(len(socket_unit[("Socket", "ListenStream")]), 1)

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
        # With the reload drop-in of the documentation, as an operator adds it.
        os.makedirs(os.path.join(units, "quillstat.service.d"), exist_ok=True)
        shutil.copy(os.path.join(self.root, "usr/share/doc/quillstat/examples/reload.conf"),
                    os.path.join(units, "quillstat.service.d/reload.conf"))
        r = run(["systemd-analyze", "verify", "--man=no"] + names)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        r = run(["systemd-analyze", "security", "--offline=true", names[0]])
        score = re.search(r"Overall exposure level for quillstat.service: ([0-9.]+)", r.stdout.decode())
        self.assertIsNotNone(score, r.stdout.decode() + r.stderr.decode())
        print("systemd-analyze security: %s" % score.group(1), file=sys.stderr)
        self.assertLessEqual(float(score.group(1)), 2.0)

    def maintainer_root(self):
        """A temporary root holding the unpacked package, and the control
        scripts; the scripts run there through DPKG_ROOT, as dpkg runs them
        without a chroot, with systemctl, deb-systemd-invoke and getent on
        PATH replaced by stubs that log their words."""
        root = tempfile.mkdtemp(prefix="root-", dir=self.tmp.name)
        run(["cp", "-a", self.root + "/.", root])
        ctrl = os.path.join(self.tmp.name, "ctrl-scripts")
        if not os.path.isdir(ctrl):
            os.makedirs(ctrl)
            r = run(["dpkg-deb", "-e", self.deb, ctrl])
            self.assertEqual(r.returncode, 0, r.stderr)
        stubs = os.path.join(root + "-stubs")
        os.makedirs(stubs, exist_ok=True)
        calls = os.path.join(stubs, "calls")
        for name in ("systemctl", "deb-systemd-invoke", "getent", "adduser", "deluser", "delgroup"):
            with open(os.path.join(stubs, name), "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\n' % (name, calls))
            os.chmod(os.path.join(stubs, name), 0o755)
        env = dict(os.environ, DPKG_ROOT=root, PATH=stubs + ":" + os.environ["PATH"], DPKG_MAINTSCRIPT_PACKAGE="quillstat")

        def script(name, *args):
            r = run(["sh", "-e", os.path.join(ctrl, name)] + list(args), env=env)
            self.assertEqual(r.returncode, 0, "%s %s: %s%s" % (name, args, r.stdout.decode(), r.stderr.decode()))
            return r
        return root, script, calls

    def test_maintainer_scripts_purge_the_enablement_and_survive_a_deleted_configuration(self):
        root, script, calls = self.maintainer_root()
        config = os.path.join(root, "etc/talvo-exporter/quillstat.yaml")
        links = [os.path.join(root, "etc/systemd/system/multi-user.target.wants/quillstat.service"),
                 os.path.join(root, "etc/systemd/system/sockets.target.wants/quillstat.socket")]
        # A fresh install enables nothing, and leaves the sample
        # configuration readable by every user.
        r = script("postinst", "configure", "")
        self.assertEqual(r.stdout + r.stderr, b"")
        self.assertEqual([os.path.lexists(l) for l in links], [False, False])
        st = os.stat(config)
        self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (0o644, 0, 0))
        # The operator enables both units as the README says.
        if shutil.which("systemctl"):
            r = run(["systemctl", "--root=" + root, "enable", "quillstat.service", "quillstat.socket"])
            self.assertEqual(r.returncode, 0, r.stderr)
        else:
            for link, unit in zip(links, ("quillstat.service", "quillstat.socket")):
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink("/lib/systemd/system/" + unit, link)
        self.assertEqual([os.path.lexists(l) for l in links], [True, True])
        # The operator deletes the configuration; dpkg keeps it deleted on
        # upgrade, and the upgrade's postinst must still succeed.
        os.remove(config)
        script("postinst", "configure", "1.0.0")
        self.assertFalse(os.path.lexists(config))
        # Remove, then purge: the enablement goes with the package.
        script("prerm", "remove")
        script("postrm", "remove")
        self.assertEqual([os.path.lexists(l) for l in links], [True, True])
        os.makedirs(os.path.join(root, "var/log/quillstat"), exist_ok=True)
        script("postrm", "purge")
        self.assertEqual([os.path.lexists(l) for l in links], [False, False])
        self.assertFalse(os.path.exists(os.path.join(root, "var/log/quillstat")))
        # A later fresh install comes up disabled again.
        script("postinst", "configure", "")
        self.assertEqual([os.path.lexists(l) for l in links], [False, False])
        # Nothing touched the running system's users or units.
        with open(calls) if os.path.exists(calls) else open(os.devnull) as f:
            self.assertEqual(f.read(), "")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to change user")
    def test_help_and_completion_for_every_user_and_quiet(self):
        binary = os.path.join(self.root, "usr/bin/quillstat")
        completion = os.path.join(self.root, "usr/share/bash-completion/completions/quillstat")
        readable = os.path.join(self.root, "etc/talvo-exporter/quillstat.yaml")
        private = os.path.join(self.tmp.name, "private.yaml")
        shutil.copy(readable, private)
        os.chmod(private, 0o600)
        # The completion function as bash runs it at a TAB after "--".
        tab = ('source "$1"; COMP_WORDS=("$2" --); COMP_CWORD=1; _quillstat_bash_autocomplete; '
               'printf "%s\\n" "${COMPREPLY[@]}"')
        options = ["--help", "--scrape_uri", "--insecure", "--config", "--rate_limit_interval",
                   "--rate_limit_size", "--use_ratelimit"]
        cases = [
            # user, collector configuration, candidates
            ("root", readable, options),
            ("nobody", readable, options),
            ("nobody", private, [""]),  # the binary cannot start: nothing offered, nothing said
        ]
        for user, config, want in cases:
            with self.subTest(user=user, config=config):
                env = dict(os.environ, QUILLSTAT_COLLECTOR_CONFIG=config)
                prefix = [] if user == "root" else ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
                r = run(prefix + ["bash", "-c", tab, "tab", completion, binary], env=env, cwd=self.tmp.name)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.stdout.decode().split("\n")[:-1], want)
        # Help for a user outside the service's group, with the packaged
        # configuration as it is installed.
        env = dict(os.environ, QUILLSTAT_COLLECTOR_CONFIG=readable, COLUMNS="100")
        r = run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", binary, "--help"], env=env,
                cwd=self.tmp.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"\nusage: quillstat [<flags>]\n", r.stderr)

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
