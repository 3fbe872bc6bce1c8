"""The update check and the support-log upload as the client runs them: the headless
driver with the controller on manual timers, inside a namespace of the test's own with
the account-server stand-in (loopback only). The 6 s check and the 30 s retry are
reached by moving the manual clock, never by waiting.

Usage: client_flow_netns.py DRIVER KUVOENGINE FAKE_KUVOCORE SETTINGS_JSON DEV_UPDATE_KEY_PEM I18N_DATA
Needs root (77 without it, 1 when KUVO_REQUIRE_ROOT=1).
"""
import base64
import hashlib
import json
import os
import pathlib
import re
import stat
import subprocess
import sys
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "lib"))
sys.path.insert(0, str(HERE.parent / "client"))
sys.path.insert(0, str(HERE))
import account_api_netns  # noqa: E402
from driver import Client  # noqa: E402
from netns import not_root_exit_code  # noqa: E402
from world_case import WorldTest, served  # noqa: E402

DRIVER = ENGINE = FAKE_CORE = SETTINGS = KEY = I18N = None
OPENER = HERE.parent / "seal" / "open_sealed_log.py"
SEAL_KEY = HERE.parent / "seal" / "dev_seal_key.pem"
ACCOUNT = "1234567812345678"
FIRST_CHECK_MS = 6000
RETRY_MS = 30000
# How long a request thread gets to show something it should not have done.
QUIET_S = 1.0
OUTCOME_LIMIT = 120
DAY = 86400

SECTIONS = ["система", "приложение", "связь с бэкендом", "серверы (проверка с этого компьютера)",
            "маршрутизация", "адреса", "маршруты", "DNS", "процессы", "журнал приложения"]


def russian(key):
    for table in ("main", "short"):
        texts = json.loads((pathlib.Path(I18N) / table / "ru.json").read_text(encoding="utf-8"))
        if key in texts:
            return texts[key]
    raise KeyError(key)


def sign(data, key_pem=None):
    key = (serialization.load_pem_private_key(pathlib.Path(KEY).read_bytes(), password=None)
           if key_pem is None else key_pem)
    return base64.b64encode(key.sign(data)).decode()


class ClientFlowTest(WorldTest):
    # --- the client ---------------------------------------------------------------
    def start(self, logged_in=False, siblings=None, env=None, prepare=None):
        def before_start(client):
            config = pathlib.Path(client.home) / ".config" / "Kuvo Connect"
            config.mkdir(parents=True, mode=0o700)
            if logged_in:
                account = {"billing_country": "", "code": ACCOUNT, "device_id": "dev-7f3a", "language": "ru"}
                (config / "account.json").write_text(json.dumps(account))
            if prepare:
                prepare(client)

        environment = {"KUVO_DRIVER_APP": "1", "KUVO_DRIVER_MANUAL_CLOCK": "1", "PATH": "/usr/bin:/bin",
                       "SSL_CERT_FILE": str(self.w.run_dir / "ca.pem"), **(env or {})}
        client = Client(DRIVER, siblings={"kuvocore": FAKE_CORE, **(siblings or {})}, env=environment,
                        wrapper=["ip", "netns", "exec", self.w.ns], before_start=before_start)
        self.addCleanup(client.close)
        client.get("screen")  # start-up has run
        return client

    @staticmethod
    def config(client):
        return pathlib.Path(client.home) / ".config" / "Kuvo Connect"

    @staticmethod
    def logs(client):
        return pathlib.Path(client.home) / ".cache" / "Kuvo Connect" / "logs"

    def log(self, client):
        path = self.logs(client) / "kuvo.log"
        return path.read_text(encoding="utf-8") if path.exists() else ""

    def wait_log(self, client, pattern):
        deadline = time.monotonic() + OUTCOME_LIMIT
        while time.monotonic() < deadline:
            found = re.search(pattern, self.log(client))
            if found:
                return found
            time.sleep(0.05)
        raise AssertionError(f"no log line {pattern!r}: {self.log(client)}")

    def targets(self, prefix):
        return [r for r in self.w.requests() if r["target"].startswith(prefix)]

    # --- the update check ---------------------------------------------------------
    def manifest(self, version="2.84.0"):
        return json.dumps({"version": version, "linux": {"deb": "/downloads/kuvo.deb"},
                           "sha256": {"kuvo.deb": "AB" * 32}}).encode()

    def offer(self, manifest, signature):
        routes = {"GET /downloads/latest.json": served(manifest)}
        if signature is not None:
            routes["GET /downloads/latest.json.sig"] = served(signature.encode())
        self.w.scenario({"routes": routes})

    def test_signed_manifest_six_seconds_after_start_is_offered_and_saved(self):
        manifest = self.manifest()
        self.offer(manifest, sign(manifest))
        c = self.start()
        c.advance(FIRST_CHECK_MS - 1)
        time.sleep(QUIET_S)
        self.assertEqual(self.targets("/downloads/"), [])
        c.advance(1)
        c.wait_for(lambda line: line.get("changed") == "update_available" and line["value"], OUTCOME_LIMIT)
        self.assertEqual(c.get("update_version"), "2.84.0")
        self.assertEqual([r["target"] for r in self.targets("/downloads/")],
                         ["/downloads/latest.json", "/downloads/latest.json.sig"])
        saved = (self.config(c) / "update.json").read_text(encoding="utf-8")
        release = {"version": "2.84.0", "url": f"https://{self.primary}/downloads/kuvo.deb", "sha256": "ab" * 32}
        self.assertEqual(saved, json.dumps(release, indent=2))
        self.assertEqual(c.quit(), 0)

    def test_refused_manifests_make_no_offer(self):
        manifest = self.manifest()
        other_key = ed25519.Ed25519PrivateKey.generate()
        cases = {"unsigned": None, "signed by another key": sign(manifest, other_key),
                 "signature of other bytes": sign(manifest + b"\n")}
        for name, signature in cases.items():
            with self.subTest(name):
                self.offer(manifest, signature)
                c = self.start()
                c.advance(FIRST_CHECK_MS)
                self.wait_log(c, r"проверка обновления не удалась: подпись манифеста не сошлась")
                self.assertEqual(c.changes("update_available"), [])
                self.assertFalse((self.config(c) / "update.json").exists())
                c.close()

    def test_download_that_misses_its_digest_is_not_installed(self):
        package = b"not the release " * 64
        manifest = self.manifest()  # promises ab…ab
        routes = {"GET /downloads/latest.json": served(manifest),
                  "GET /downloads/latest.json.sig": served(sign(manifest).encode()),
                  "GET /downloads/kuvo.deb": served(package)}
        self.w.scenario({"routes": routes})
        self.w.hosts([f"127.0.0.2 {self.primary}"])  # the download resolves through the system
        c = self.start()
        c.advance(FIRST_CHECK_MS)
        c.wait_for(lambda line: line.get("changed") == "update_available" and line["value"], OUTCOME_LIMIT)
        c.call("start_update_download")
        c.wait_for(lambda line: line.get("changed") == "toast_text" and line["value"] == russian("update_failed"),
                   OUTCOME_LIMIT)
        self.assertEqual(c.changes("toast_text"), [russian("update_downloading"), russian("update_failed")])
        self.wait_log(c, "обновление не установилось: сумма файла не совпала с манифестом: "
                         + hashlib.sha256(package).hexdigest())
        folder = pathlib.Path(c.home) / ".cache" / "Kuvo Connect" / "update"
        self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o700)
        self.assertEqual(list(folder.iterdir()), [])
        self.assertEqual(c.quit(), 0)  # the client stays: nothing was handed over

    def saved_offer(self, client):
        release = {"version": "2.84.0", "url": f"https://{self.primary}/downloads/kuvo.deb", "sha256": "ab" * 32}
        (self.config(client) / "update.json").write_text(json.dumps(release, indent=2))

    def test_both_origins_down_keep_the_saved_offer(self):
        self.w.scenario({"listeners": {"127.0.0.2": "closed", "127.0.0.3": "closed"}})
        time.sleep(0.3)  # the stand-in closes the listeners on its next look
        c = self.start(prepare=self.saved_offer)
        self.assertTrue(c.get("update_available"))
        c.advance(FIRST_CHECK_MS)
        self.wait_log(c, r"проверка обновления не удалась: ")
        self.assertEqual(c.changes("update_available"), [True])
        self.assertTrue((self.config(c) / "update.json").exists())

    def test_store_managed_neither_asks_nor_offers(self):
        def prepare(client):
            self.saved_offer(client)
            pathlib.Path(client.app, "store-managed").write_text("")

        manifest = self.manifest()
        self.offer(manifest, sign(manifest))
        c = self.start(prepare=prepare)
        c.advance(FIRST_CHECK_MS)
        time.sleep(QUIET_S)
        self.assertEqual(self.targets("/downloads/"), [])
        self.assertFalse(c.get("update_available"))

    def test_a_failed_installation_shows_its_toast_at_the_next_start(self):
        c = self.start(env={"KUVO_UPDATE_FAILED": "1"})
        self.assertIn(russian("update_failed"), c.changes("toast_text"))
        self.assertTrue(c.get("toast_visible"))

    # --- the support log ----------------------------------------------------------
    def marker(self, text, mtime):
        def prepare(client):
            logs = self.logs(client)
            logs.mkdir(parents=True, mode=0o700)
            (logs / "send-pending").write_text(text)
            os.utime(logs / "send-pending", (mtime, mtime))
        return prepare

    def payload(self, entry):
        boundary = re.fullmatch(r"multipart/form-data; boundary=(kuvo\d+)", entry["headers"]["content-type"]).group(1)
        body = (self.w.run_dir / entry["body_file"]).read_bytes()
        head = b"Content-Type: text/plain; charset=utf-8\r\n\r\n"
        closing = f"\r\n--{boundary}--\r\n".encode()
        self.assertTrue(body.endswith(closing))
        return body[body.index(head) + len(head):-len(closing)]

    def test_retry_thirty_seconds_after_start_sends_the_sealed_report(self):
        now = int(time.time())
        c = self.start(logged_in=True, siblings={"kuvoengine": ENGINE},
                       prepare=self.marker(str(now - 2 * DAY), now - 3600))
        c.advance(RETRY_MS - 1)
        self.assertNotIn("повтор не ушедшего", self.log(c))
        c.advance(1)
        self.assertIn("журнал для поддержки: повтор не ушедшего", self.log(c))
        sent = self.wait_log(c, r"журнал для поддержки отправлен \((\d+) байт\)")
        [start] = self.targets("/api/support/chat/start")
        self.assertEqual(start["body"], f'{{"code":"{ACCOUNT}","name":"Журнал с компьютера"}}')
        [upload] = self.targets("/api/support/chat/upload")
        self.assertIn('name="token"\r\n\r\nsupport-token-1\r\n', upload["body"])
        self.assertIn('name="text"\r\n\r\nЖурнал приложения для компьютера (linux, 2.83.0)\r\n', upload["body"])
        self.assertRegex(upload["body"], r'filename="kuvo-linux-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.txt"')
        self.assertFalse((self.logs(c) / "send-pending").exists())
        sealed = self.payload(upload)
        self.assertTrue(sealed.startswith(b"KUVOLOG1"))
        report = subprocess.run(["/usr/bin/python3", str(OPENER), SETTINGS, str(SEAL_KEY)], input=sealed,
                                capture_output=True, check=True, timeout=60).stdout.decode()
        self.assertEqual(len(report.encode()), int(sent.group(1)))
        # The head, then every section once, in order.
        self.assertRegex(report, r"^Kuvo Connect 2\.83\.0 — журнал для поддержки\n"
                                 r"собран: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(UTC\)\n"
                                 r"туннель: не поднят — проверки ниже идут напрямую\n\n──── система ────\n")
        titles = re.findall(r"^──── (.+) ────$", report, re.MULTILINE)
        self.assertEqual(titles[:len(SECTIONS)], SECTIONS)
        dns = report.split("──── DNS ────\n", 1)[1].split("\n\n", 1)[0]
        self.assertEqual(dns, "nameserver 127.0.0.1")  # no resolvectl here: the namespace's resolv.conf
        backend = report.split("──── связь с бэкендом ────\n", 1)[1].split("\n\n", 1)[0]
        for host in (self.primary, self.w.settings["api_fallback_host"]):
            self.assertIn(host, backend)
        # The retry shows no toast.
        self.assertEqual(c.changes("toast_text"), [])

    def test_retry_rules_of_the_marker(self):
        now = int(time.time())
        cases = [  # name, marker text, its mtime, start reply, retried, marker afterwards
            ("start reply without a token", str(now - 2 * DAY), now - 3600, {"json": {"no": "token"}}, True, "new"),
            ("older than three days", str(now - 3 * DAY - 2), now - 3600, None, False, "gone"),
            ("touched five minutes ago", str(now - 2 * DAY), now - 300, None, False, "kept"),
            ("modified in the future", str(now - 2 * DAY), now + 3600, None, True, "gone"),
        ]
        for name, text, mtime, reply, retried, after in cases:
            with self.subTest(name):
                self.w.scenario({"routes": {"POST /api/support/chat/start": reply}} if reply else {})
                c = self.start(logged_in=True, prepare=self.marker(text, mtime))
                marker = self.logs(c) / "send-pending"
                c.advance(RETRY_MS)
                # The retry decides on the UI thread, before the advance is answered.
                self.assertEqual("повтор не ушедшего" in self.log(c), retried)
                if after == "new":
                    self.wait_log(c, r"журнал не отправлен: Пустой ответ сервера")
                    # The marker is written after that line: wait for the new time in it.
                    deadline = time.monotonic() + OUTCOME_LIMIT
                    while not re.fullmatch(r"\d+", marker.read_text()) or int(marker.read_text()) < now:
                        self.assertLess(time.monotonic(), deadline, marker.read_text())
                        time.sleep(0.05)
                elif after == "gone" and retried:
                    self.wait_log(c, r"журнал для поддержки отправлен")
                    self.assertFalse(marker.exists())
                else:
                    self.assertEqual(marker.exists(), after == "kept")
                    if after == "kept":
                        self.assertEqual((marker.read_text(), int(marker.stat().st_mtime)), (text, mtime))
                c.close()

    def test_two_presses_send_one_upload(self):
        c = self.start(logged_in=True)
        c.send({"call": "support_log_status", "args": []})
        c.send({"call": "support_log_status", "args": []})
        self.wait_log(c, r"журнал для поддержки отправлен")
        c.wait_for(lambda line: line.get("changed") == "toast_text" and line["value"] == russian("log_sent"),
                   OUTCOME_LIMIT)
        # A second upload would have started with the first and built the same report.
        time.sleep(3 * QUIET_S)
        self.assertEqual(len(re.findall("журнал для поддержки отправлен", self.log(c))), 1)
        self.assertEqual(len(self.targets("/api/support/chat/start")), 1)
        self.assertEqual(len(self.targets("/api/support/chat/upload")), 1)
        self.assertEqual(c.changes("toast_text"), [russian("log_sending"), russian("log_sent")])
        self.assertIn("журнал не запечатан на компьютере — сервер запечатает его сам", self.log(c))


def main():
    global DRIVER, ENGINE, FAKE_CORE, SETTINGS, KEY, I18N
    if os.geteuid() != 0:
        return not_root_exit_code()
    DRIVER, ENGINE, FAKE_CORE, SETTINGS, KEY, I18N = sys.argv[1:7]
    account_api_netns.SETTINGS = SETTINGS
    program = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
