"""The root installer kuvo-update against packages made here with dpkg-deb: it installs
only a copy whose signed manifest, digest, name and version all hold, and never runs
dpkg otherwise. dpkg and dpkg-query are recording stubs bound over the real ones in a
private mount namespace of each run, so the machine's package database is never touched.

Usage: installer_test.py KUVO_UPDATE DEV_UPDATE_KEY_PEM
Needs root (77 without it, 1 when KUVO_REQUIRE_ROOT=1).
"""
import base64
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "lib"))
from netns import not_root_exit_code  # noqa: E402

INSTALLER = None
KEY = None
RUN_LIMIT = 60


def make_deb(folder, name, version, file_name):
    root = folder / f"root-{file_name}"
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN" / "control").write_text(
        f"Package: {name}\nVersion: {version}\nArchitecture: all\nMaintainer: t <t@example.com>\n"
        "Description: test package\n")
    (root / "usr" / "share" / "doc").mkdir(parents=True)
    (root / "usr" / "share" / "doc" / "marker").write_text(version)
    deb = folder / file_name
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(root), str(deb)], check=True,
                   capture_output=True)
    return deb


def sign(data):
    key = serialization.load_pem_private_key(pathlib.Path(KEY).read_bytes(), password=None)
    return base64.b64encode(key.sign(data)).decode()


class InstallerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kuvo-installer-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = pathlib.Path(self.tmp.name)
        self.calls = self.dir / "dpkg-calls"
        self.dpkg = self.dir / "dpkg"
        self.dpkg.write_text(f'#!/bin/sh\necho "$*" >> "{self.calls}"\nexit 0\n')
        self.dpkg.chmod(0o755)
        self.installed = None  # the version that the dpkg-query stub reports

    def place(self, deb, manifest_bytes=None, signature=None, digest=None):
        """Writes the signed manifest and signature beside the package, as the client does."""
        data = deb.read_bytes()
        if manifest_bytes is None:
            manifest = {"version": "2.84.0", "linux": {"deb": f"https://h/{deb.name}"},
                        "sha256": {deb.name: digest or hashlib.sha256(data).hexdigest()}}
            manifest_bytes = json.dumps(manifest).encode()
        pathlib.Path(f"{deb}.manifest.json").write_bytes(manifest_bytes)
        pathlib.Path(f"{deb}.manifest.sig").write_text(signature if signature is not None else sign(manifest_bytes))

    def run_installer(self, package):
        query = self.dir / "dpkg-query"
        if self.installed is None:
            query.write_text("#!/bin/sh\nexit 1\n")
        else:
            query.write_text(f"#!/bin/sh\nprintf %s '{self.installed}'\n")
        query.chmod(0o755)
        script = (f'mount --bind "{self.dpkg}" /usr/bin/dpkg && mount --bind "{query}" /usr/bin/dpkg-query && '
                  'exec "$@"')
        return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", INSTALLER,
                               str(package)], capture_output=True, text=True, timeout=RUN_LIMIT)

    def dpkg_calls(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []

    def test_a_vouched_newer_package_is_installed_from_a_private_copy(self):
        self.installed = "2.83.0"
        deb = make_deb(self.dir, "kuvo-connect", "2.84.0", "kuvo-connect_2.84.0_all.deb")
        self.place(deb)
        done = self.run_installer(deb)
        self.assertEqual(done.returncode, 0, done.stderr)
        [call] = self.dpkg_calls()
        option, copy = call.split(" ", 1)
        self.assertEqual(option, "-i")
        self.assertNotEqual(copy, str(deb))
        self.assertTrue(copy.endswith("/kuvo-connect_2.84.0_all.deb"), copy)
        self.assertFalse(os.path.exists(os.path.dirname(copy)), "the private folder is removed")

    def test_refusals_never_reach_dpkg(self):
        cases = {}
        good = make_deb(self.dir, "kuvo-connect", "2.84.0", "good.deb")

        tampered = make_deb(self.dir, "kuvo-connect", "2.84.0", "tampered.deb")
        self.place(tampered)
        with open(tampered, "ab") as f:
            f.write(b"x")
        cases["tampered"] = (tampered, "сумма файла не совпала с манифестом")

        other = make_deb(self.dir, "other-app", "2.84.0", "other.deb")
        self.place(other)
        cases["other name"] = (other, "чужой пакет: other-app")

        forged = make_deb(self.dir, "kuvo-connect", "2.84.0", "forged.deb")
        self.place(forged, signature=sign(b"{}"))
        cases["bad signature"] = (forged, "подпись манифеста не сошлась")

        no_digest = make_deb(self.dir, "kuvo-connect", "2.84.0", "nodigest.deb")
        self.place(no_digest, manifest_bytes=b'{"version":"2.84.0","sha256":{}}')
        cases["no digest"] = (no_digest, "в манифесте нет суммы файла")

        link = self.dir / "link.deb"
        self.place(good)
        link.symlink_to(good)
        for suffix in (".manifest.json", ".manifest.sig"):
            pathlib.Path(f"{link}{suffix}").write_bytes(pathlib.Path(f"{good}{suffix}").read_bytes())
        cases["symlink"] = (link, "не открыть")

        text = self.dir / "notes.txt"
        text.write_text("x")
        cases["not a package"] = (text, f"не пакет: {text}")

        for name, (package, reason) in cases.items():
            with self.subTest(name):
                done = self.run_installer(package)
                self.assertEqual(done.returncode, 1, name)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(reason, done.stderr)

        self.installed = "2.85.0"  # older than what is installed
        with self.subTest("older"):
            done = self.run_installer(good)
            self.assertEqual(done.returncode, 1)
            self.assertIn("версия 2.84.0 не новее установленной 2.85.0", done.stderr)
        self.assertEqual(self.dpkg_calls(), [])


class PolicyTest(unittest.TestCase):
    def test_every_default_asks_for_the_administrator(self):
        import xml.etree.ElementTree as ET
        policy = ET.parse(HERE.parent.parent / "src" / "update" / "example.kuvo.connect.update.policy")
        defaults = policy.find("action/defaults")
        self.assertEqual({child.tag: child.text for child in defaults},
                         {"allow_any": "auth_admin", "allow_inactive": "auth_admin", "allow_active": "auth_admin"})


def main():
    global INSTALLER, KEY
    if os.geteuid() != 0:
        return not_root_exit_code()
    INSTALLER, KEY = sys.argv[1], sys.argv[2]
    program = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
