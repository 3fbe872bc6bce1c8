"""The support-log upload against the account-server stand-in, in a namespace of the
test's own: the chat start, the multipart upload with the report sealed by the real
engine (opened here as the support server opens it), the plain report when sealing
fails, and the marker of a send that did not go through.

Usage: support_upload_netns.py SUPPORT_PROBE KUVOENGINE SETTINGS_JSON
Needs root (77 without it, 1 when KUVO_REQUIRE_ROOT=1).
"""
import os
import pathlib
import re
import subprocess
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "lib"))
sys.path.insert(0, str(HERE.parent / "client"))
sys.path.insert(0, str(HERE))
import account_api_netns  # noqa: E402
from netns import not_root_exit_code  # noqa: E402
from world_case import WorldTest  # noqa: E402

PROBE = None
ENGINE = None
SETTINGS = None
OPENER = HERE.parent / "seal" / "open_sealed_log.py"
SEAL_KEY = HERE.parent / "seal" / "dev_seal_key.pem"
ACCOUNT = "1234567812345678"
PROBE_LIMIT = 240


class SupportUploadTest(WorldTest):
    def setUp(self):
        super().setUp()
        self.logs = self.w.appdata / "Kuvo Connect" / "logs"

    def upload(self, engine):
        environment = {"PATH": "/usr/bin:/bin", "APPDATA": str(self.w.appdata), "LOCALAPPDATA": str(self.w.appdata),
                       "LANG": "C.UTF-8", "SSL_CERT_FILE": str(self.w.run_dir / "ca.pem"), "HOME": str(self.w.dir)}
        done = self.h.run(self.w.ns, ["env", "-i", *[f"{k}={v}" for k, v in environment.items()], PROBE, "upload",
                                      ACCOUNT, str(engine)],
                          capture_output=True, text=True, timeout=PROBE_LIMIT, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip(), done.stderr

    def payload(self, entry):
        """The file part's bytes of a multipart upload, found by its boundary."""
        boundary = re.fullmatch(r"multipart/form-data; boundary=(kuvo\d+)", entry["headers"]["content-type"]).group(1)
        body = (self.w.run_dir / entry["body_file"]).read_bytes()
        head = b"Content-Type: text/plain; charset=utf-8\r\n\r\n"
        start = body.index(head) + len(head)
        closing = f"\r\n--{boundary}--\r\n".encode()
        self.assertTrue(body.endswith(closing))
        return body[start:-len(closing)]

    def test_sealed_by_the_real_engine(self):
        self.logs.mkdir(parents=True)
        (self.logs / "send-pending").write_text("1700000000")
        outcome, log = self.upload(ENGINE)
        self.assertEqual(outcome, "sent", log)
        # The report's own reachability checks ask /api/settings first.
        start, upload = [r for r in self.w.requests() if r["target"].startswith("/api/support/")]
        self.assertEqual(start["target"], "/api/support/chat/start")
        self.assertEqual(start["body"], f'{{"code":"{ACCOUNT}","name":"Журнал с компьютера"}}')
        self.assertEqual(upload["target"], "/api/support/chat/upload")
        self.assertNotIn("x-kuvo-code", upload["headers"])
        self.assertFalse((self.logs / "send-pending").exists())
        sent = re.search(r"журнал для поддержки отправлен \((\d+) байт\)", log)
        self.assertIsNotNone(sent, log)
        self.assertIn('name="token"\r\n\r\nsupport-token-1\r\n', upload["body"])
        self.assertIn('name="text"\r\n\r\nЖурнал приложения для компьютера (linux, 2.83.0)\r\n', upload["body"])
        self.assertRegex(upload["body"], r'filename="kuvo-linux-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.txt"')
        self.assertNotIn("журнал не запечатан", log)
        sealed = self.payload(upload)
        self.assertTrue(sealed.startswith(b"KUVOLOG1"))
        opened = subprocess.run(["/usr/bin/python3", str(OPENER), SETTINGS, str(SEAL_KEY)], input=sealed,
                                capture_output=True, check=True, timeout=60).stdout.decode()
        self.assertTrue(opened.startswith("Kuvo Connect 2.83.0 — журнал для поддержки\n"), opened[:200])
        self.assertEqual(len(opened.encode()), int(sent.group(1)))

    def test_plain_report_without_a_sealer_and_marker_on_failure(self):
        outcome, log = self.upload(self.w.dir / "no-engine")
        self.assertEqual(outcome, "sent", log)
        self.assertIn("журнал не запечатан на компьютере — сервер запечатает его сам", log)
        upload = self.w.requests()[-1]
        self.assertIn("Kuvo Connect 2.83.0 — журнал для поддержки\n", upload["body"])
        self.assertIn("──── DNS ────\n", upload["body"])

        self.w.scenario({"routes": {"POST /api/support/chat/start": {"json": {"no": "token"}}}})
        outcome, log = self.upload(self.w.dir / "no-engine")
        self.assertEqual(outcome, "failed")
        self.assertIn("журнал не отправлен: Пустой ответ сервера", log)
        self.assertRegex((self.logs / "send-pending").read_text(), r"^\d+$")


def main():
    global PROBE, ENGINE, SETTINGS
    if os.geteuid() != 0:
        return not_root_exit_code()
    PROBE, ENGINE, SETTINGS = sys.argv[1], sys.argv[2], sys.argv[3]
    account_api_netns.SETTINGS = SETTINGS
    program = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
