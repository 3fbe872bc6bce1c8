"""The hand-over at the end of an update, through a probe that starts the routes and
exits as the client does: the AppImage replaced and relaunched; a package through a
fake pkexec, the install script and kuvo-update (the real one, its dpkg and dpkg-query
stubbed in a private mount namespace), with every status of pkexec; and the desktop's
installer. Each run is in a private mount namespace where a real pkexec, if the
machine has one, is covered by the fake.

Usage: routes_test.py ROUTE_PROBE KUVO_UPDATE DEV_UPDATE_KEY_PEM
Needs root (77 without it, 1 when KUVO_REQUIRE_ROOT=1).
"""
import json
import os
import pathlib
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "lib"))
sys.path.insert(0, str(HERE))
from netns import not_root_exit_code  # noqa: E402
import installer_test  # noqa: E402

PROBE = None
INSTALLER = None
WAIT_LIMIT = 20


def script(path, text):
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return path


def wait_for(path):
    deadline = time.monotonic() + WAIT_LIMIT
    while time.monotonic() < deadline:
        if path.exists() and path.read_text().endswith("\n"):
            return path.read_text()
        time.sleep(0.05)
    raise AssertionError(f"{path} never appeared")


class RoutesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kuvo-routes-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = pathlib.Path(self.tmp.name)
        self.bin = self.dir / "bin"
        self.bin.mkdir()
        self.marker = self.dir / "relaunched"
        # The next client: says how it was started.
        self.app = script(self.dir / "app",
                          f'echo "resume=$KUVO_RESUME_CONNECT failed=${{KUVO_UPDATE_FAILED:-}}" >> "{self.marker}"\n')
        self.pkexec_calls = self.dir / "pkexec-calls"
        self.pkexec = script(self.bin / "pkexec", f'echo "$@" >> "{self.pkexec_calls}"\nexec "$@"\n')

    def run_probe(self, *args, env=None, shell_calls=None):
        """Runs the probe; with shell_calls, every /bin/sh started in its mount namespace
        appends its arguments there (one JSON list a line) and goes on as bash. The
        probe's PID is kept in self.probe_pid (unshare, sh and env exec in turn)."""
        cover = "; ".join(f'[ -e {d}/pkexec ] && mount --bind "{self.pkexec}" {d}/pkexec'
                          for d in ("/usr/bin", "/usr/sbin", "/sbin"))
        if shell_calls is not None:
            recorder = script(self.dir / "sh-recorder", "")
            recorder.write_text("#!/usr/bin/python3\nimport json, os, sys\n"
                                f"with open({str(shell_calls)!r}, 'a') as f:\n"
                                "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
                                "os.execv('/bin/bash', ['sh', *sys.argv[1:]])\n")
            cover += f'; mount --bind "{recorder}" /bin/sh'
        environment = {"PATH": f"{self.bin}:/usr/bin:/bin", "LANG": "C.UTF-8", **(env or {})}
        with subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", cover + '; exec "$@"', "sh",
                               "env", "-i", *[f"{k}={v}" for k, v in environment.items()], PROBE, *args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as probe:
            self.probe_pid = probe.pid
            stdout, stderr = probe.communicate(timeout=WAIT_LIMIT)
        return subprocess.CompletedProcess(probe.args, probe.returncode, stdout, stderr)

    def test_appimage_is_replaced_and_relaunched(self):
        image = self.dir / "Kuvo.AppImage"
        image.write_text("old")
        downloaded = self.dir / "new.AppImage"
        downloaded.write_text(f'#!/bin/sh\necho "new $KUVO_RESUME_CONNECT" > "{self.marker}"\n')
        done = self.run_probe("appimage", str(downloaded), env={"APPIMAGE": str(image)})
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(wait_for(self.marker), "new 1\n")
        self.assertEqual(stat.S_IMODE(image.stat().st_mode), 0o755)
        self.assertFalse(downloaded.exists())
        self.assertFalse((self.dir / ".kuvoconnect-update.tmp").exists())

    def test_a_deb_goes_through_pkexec_and_the_real_installer(self):
        update = self.dir / "update"
        update.mkdir()
        deb = installer_test.make_deb(update, "kuvo-connect", "2.84.0", "kuvo-connect_2.84.0_all.deb")
        installer_test.KEY = KEY
        case = installer_test.InstallerTest()
        case.dir, case.calls = self.dir, self.dir / "dpkg-calls"
        case.place(deb)
        dpkg = script(self.dir / "dpkg", f'echo "$*" >> "{case.calls}"\nexit 0\n')
        query = script(self.dir / "dpkg-query", "exit 1\n")
        # pkexec runs the helper as root with dpkg stubbed, as the real one would run it.
        script(self.bin / "pkexec",
               f'echo "$@" >> "{self.pkexec_calls}"\n'
               f'exec unshare -m --propagation private sh -c \'mount --bind "{dpkg}" /usr/bin/dpkg && '
               f'mount --bind "{query}" /usr/bin/dpkg-query && exec "$@"\' sh "$@"\n')
        shell_calls = self.dir / "sh-calls"
        done = self.run_probe("package", str(deb), INSTALLER, str(self.app), "1", shell_calls=shell_calls)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(wait_for(self.marker), "resume=1 failed=\n")
        self.assertEqual(self.pkexec_calls.read_text(), f"{INSTALLER} {deb}\n")
        # The install script is one fixed text; everything variable is a positional argument.
        [install] = [json.loads(line) for line in shell_calls.read_text().splitlines()
                     if line.startswith('["-c", "\\npid=$1;')]
        pkexec = next((f"{d}/pkexec" for d in ("/usr/bin", "/bin", "/usr/sbin", "/sbin")
                       if os.path.exists(f"{d}/pkexec")), str(self.bin / "pkexec"))
        self.assertEqual(len(install[1].encode()), 805)
        self.assertEqual(install[:1] + install[2:], ["-c", "sh", str(self.probe_pid), str(deb), INSTALLER,
                                                     str(self.app), "1", pkexec])
        self.assertTrue((update / "install.log").read_text().endswith("итог: 0\n"))
        self.assertFalse(deb.exists())
        [call] = case.calls.read_text().splitlines()
        self.assertTrue(call.startswith("-i "), call)

    def test_pkexec_statuses(self):
        cases = {1: ("resume=0 failed=1\n", True), 126: ("resume=0 failed=\n", True)}
        for code, (relaunch, kept) in cases.items():
            with self.subTest(code=code):
                self.marker.unlink(missing_ok=True)
                package = self.dir / f"p{code}.deb"
                package.write_text("x")
                helper = script(self.dir / f"helper{code}", f"exit {code}\n")
                done = self.run_probe("package", str(package), str(helper), str(self.app), "0")
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertEqual(wait_for(self.marker), relaunch)
                self.assertEqual(package.exists(), kept)
                self.assertTrue((self.dir / "install.log").read_text().endswith(f"итог: {code}\n"))

    def test_pkexec_refusal_hands_the_package_to_the_desktop(self):
        gdebi = self.dir / "gdebi"
        script(self.bin / "gdebi-gtk", f'echo "$@" > "{gdebi}"\n')
        package = self.dir / "p.deb"
        package.write_text("x")
        helper = script(self.dir / "helper", "exit 127\n")
        done = self.run_probe("package", str(package), str(helper), str(self.app), "1")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(wait_for(gdebi), f"{package}\n")
        time.sleep(0.5)
        self.assertFalse(self.marker.exists(), "no relaunch after 127")

    def test_privileged_route_reasons(self):
        package = self.dir / "p.deb"
        package.write_text("x")
        missing = self.dir / "no-installer"
        done = self.run_probe("package", str(package), str(missing), str(self.app), "0")
        self.assertEqual((done.returncode, done.stdout), (1, f"нет {missing}\n"))
        other = self.dir / "notes.txt"
        other.write_text("x")
        done = self.run_probe("package", str(other), str(self.app), str(self.app), "0")
        self.assertEqual((done.returncode, done.stdout), (1, f"не пакет: {other}\n"))


def main():
    global PROBE, INSTALLER, KEY
    if os.geteuid() != 0:
        return not_root_exit_code()
    PROBE, INSTALLER, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
    installer_test.INSTALLER = INSTALLER
    program = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
