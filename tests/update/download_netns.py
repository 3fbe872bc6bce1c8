"""The update's manifest check and file download against the account-server stand-in,
in a namespace of the test's own (loopback only): the signature decides, and the file
is checked for length, emptiness and digest before it keeps its name.

Usage: download_netns.py ROUTE_PROBE SETTINGS_JSON DEV_UPDATE_KEY_PEM
Needs root (77 without it, 1 when KUVO_REQUIRE_ROOT=1).
"""
import base64
import hashlib
import json
import os
import pathlib
import sys
import unittest

from cryptography.hazmat.primitives import serialization

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "lib"))
sys.path.insert(0, str(HERE.parent / "client"))
sys.path.insert(0, str(HERE))
import account_api_netns  # noqa: E402
from netns import not_root_exit_code  # noqa: E402
from world_case import WorldTest, served  # noqa: E402

PROBE = None
KEY = None
PROBE_LIMIT = 60
FILE = b"release bytes " * 100


def sign(data):
    key = serialization.load_pem_private_key(pathlib.Path(KEY).read_bytes(), password=None)
    return base64.b64encode(key.sign(data)).decode()


class DownloadTest(WorldTest):
    def setUp(self):
        super().setUp()
        self.w.hosts([f"127.0.0.2 {self.primary}"])
        self.url = f"https://{self.primary}/downloads/kuvo.deb"
        self.folder = self.w.dir / "update"
        self.folder.mkdir()

    def probe(self, *args):
        environment = {"PATH": "/usr/bin:/bin", "APPDATA": str(self.w.appdata), "LANG": "C.UTF-8",
                       "SSL_CERT_FILE": str(self.w.run_dir / "ca.pem"), "HOME": str(self.w.dir)}
        done = self.h.run(self.w.ns, ["env", "-i", *[f"{k}={v}" for k, v in environment.items()], PROBE, *args],
                          capture_output=True, text=True, timeout=PROBE_LIMIT, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def targets(self):
        return [entry["target"] for entry in self.w.requests()]

    def manifest_routes(self, manifest, signature):
        return {"GET /downloads/latest.json": served(manifest),
                "GET /downloads/latest.json.sig": served(signature.encode())}

    def test_only_a_signed_manifest_offers_a_release(self):
        digest = "ab" * 32
        manifest = json.dumps({"version": "2.84.0", "linux": {"deb": "/downloads/kuvo.deb"},
                               "sha256": {"kuvo.deb": digest.upper()}}).encode()
        self.w.scenario({"routes": self.manifest_routes(manifest, sign(manifest))})
        self.assertEqual(self.probe("check"), f"release 2.84.0 https://{self.primary}/downloads/kuvo.deb {digest}")
        self.assertEqual(self.targets(), ["/downloads/latest.json", "/downloads/latest.json.sig"])

        for name, signature in {"unsigned": None, "other bytes": sign(manifest + b" "),
                                "other document": sign(b"{}")}.items():
            with self.subTest(name):
                routes = self.manifest_routes(manifest, signature or "")
                if signature is None:
                    del routes["GET /downloads/latest.json.sig"]  # the stand-in's 404
                self.w.scenario({"routes": routes})
                self.assertEqual(self.probe("check"), "error подпись манифеста не сошлась")

    def test_download_checks(self):
        good = hashlib.sha256(FILE).hexdigest()
        cases = [
            ("accepted", served(FILE), good, "ok"),
            ("digest differs", served(FILE), "0" * 64,
             f"error сумма файла не совпала с манифестом: {good}"),
            ("cut short", served(b"x" * 50, declared_length=100), good, "error загрузка оборвалась: 50 из 100 байт"),
            ("empty", served(b""), good, "error сервер отдал пустой файл"),
            ("encoded: no length check", served(FILE, declared_length=len(FILE) + 10,
                                                 headers={"Content-Encoding": "identity"}), good, "ok"),
            ("plain http redirect", {"status": 302, "headers": {"Location": "http://127.0.0.2/downloads/x.deb"}},
             good, "error Protocol \"http\" not supported"),  # refused, never fetched
        ]
        for name, route, digest, expected in cases:
            with self.subTest(name):
                for leftover in self.folder.iterdir():
                    leftover.unlink()
                self.w.scenario({"routes": {"GET /downloads/kuvo.deb": route}})
                outcome = self.probe("download", self.url, digest, str(self.folder))
                if expected == "ok":
                    self.assertEqual(outcome, f"ok {self.folder / 'kuvo.deb'}")
                    self.assertEqual((self.folder / "kuvo.deb").read_bytes(), FILE)
                else:
                    self.assertTrue(outcome.startswith(expected), outcome)
                    self.assertFalse((self.folder / "kuvo.deb").exists())
                self.assertFalse((self.folder / "kuvo.deb.part").exists())

    def test_no_digest_no_request(self):
        self.w.scenario({"routes": {"GET /downloads/kuvo.deb": served(FILE)}})
        self.assertEqual(self.probe("download", self.url, "-", str(self.folder)), "error в манифесте нет суммы файла")
        self.assertEqual(self.targets(), [])


def main():
    global PROBE, KEY
    if os.geteuid() != 0:
        return not_root_exit_code()
    PROBE, account_api_netns.SETTINGS, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
    program = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
