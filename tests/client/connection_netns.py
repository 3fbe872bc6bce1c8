"""The client's road through the headless driver in application mode, in a namespace of
the test's own: the account-server stand-in on 127.0.0.2-.4 and the stand-in kuvocore
beside the driver. A resumed connect starts on the saved key while the server is slow,
then swaps in the fresh key on the live tunnel; flag pictures land in the disk cache.

Usage: connection_netns.py KUVO_CONNECT_DRIVER SETTINGS_JSON
Needs root (77 without it, 1 when KUVO_REQUIRE_ROOT=1).
"""
import base64
import json
import os
import pathlib
import struct
import sys
import tempfile
import time
import unittest
import zlib

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "lib"))
import account_api_netns  # noqa: E402
from driver import Client  # noqa: E402
from netns import Harness, not_root_exit_code  # noqa: E402

FAKE_CORE = HERE / "fake_kuvocore.py"
DRIVER = None
ACCOUNT = "1234567812345678"
SAVED = "vless://saved@node1.kuvo-nodes.example:443?security=tls#saved"


def png(width, height):
    """An RGBA PNG: the left third red, the rest blue."""
    rows = b"".join(b"\x00" + b"".join(b"\xff\x00\x00\xff" if x < width // 3 else b"\x00\x00\xff\xff"
                                       for x in range(width)) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def fnv1a64(text):
    value = 0xcbf29ce484222325
    for byte in text.encode():
        value = ((value ^ byte) * 0x100000001b3) & 0xffffffffffffffff
    return f"{value:016x}"


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"not within {timeout} s: {what}")


class ConnectionRoad(unittest.TestCase):
    def setUp(self):
        self.h = Harness().__enter__()
        self.addCleanup(self.h.close)
        self.w = account_api_netns.World(self.h)
        self.addCleanup(self.w.close)
        self.record = tempfile.TemporaryDirectory(prefix="kuvo-core-record-")
        self.addCleanup(self.record.cleanup)

    def client(self, keys):
        """The driver over a home of the test's own, seeded with the account and `keys`."""
        home_folder = tempfile.TemporaryDirectory(prefix="kuvo-home-")
        self.addCleanup(home_folder.cleanup)
        self.home = pathlib.Path(home_folder.name)
        self.seed(self.home, keys)
        client = Client(DRIVER, siblings={"kuvocore": str(FAKE_CORE)},
                        wrapper=("ip", "netns", "exec", self.w.ns),
                        env={"HOME": str(self.home), "KUVO_DRIVER_APP": "1", "KUVO_RESUME_CONNECT": "1",
                             "FAKE_CORE_MODE": "tunnel", "FAKE_CORE_RECORD": self.record.name,
                             "SSL_CERT_FILE": str(self.w.run_dir / "ca.pem")})
        self.addCleanup(client.close)
        return client

    def log(self):
        path = self.home / ".cache" / "Kuvo Connect" / "logs" / "kuvo.log"
        return path.read_text() if path.exists() else ""

    def seed(self, client_home, keys):
        config = pathlib.Path(client_home) / ".config" / "Kuvo Connect"
        config.mkdir(parents=True)
        selected = {"id": 1, "name": "Германия", "city": "Берлин", "icon": "de",
                    "icon_url": "https://127.0.0.4/flags/de.png", "is_premium": False, "name_en": "Germany",
                    "city_en": "Berlin", "name_zh": "", "city_zh": ""}
        (config / "account.json").write_text(json.dumps({"code": ACCOUNT, "device_id": "dev-7f3a",
                                                         "selected_country": selected}))
        (config / "country_keys.json").write_text(json.dumps({"keys": keys, "fetched_at": int(time.time()),
                                                               "refresh_s": 0, "attempt_at": 0}))

    def core_lines(self):
        lines = []
        for name in os.listdir(self.record.name):
            if name.endswith(".stdin"):
                lines += [json.loads(line) for line in (pathlib.Path(self.record.name) / name).read_text().splitlines()]
        return lines

    def connects(self):
        return [line["params"] for line in self.core_lines() if line.get("method") == "connect"]

    def test_slow_server_saved_key_then_live_swap_and_flags(self):
        served = png(60, 40)
        self.w.scenario({"routes": {
            "GET /api/country/1/vless": {"delay_s": 1.5},
            "GET /flags/de.png": {"body_b64": base64.b64encode(served).decode()},
            "GET /flags/nl.png": {"status": 404, "text": "missing"},
            "GET /flags/lv.png": {"body_b64": base64.b64encode(b"\xff\xd8\xff\xe0 not a png").decode()},
        }})
        client = self.client({"1": SAVED})

        connects = wait_until(lambda: len(self.connects()) >= 2 and self.connects(), 30, "two connects")
        self.assertEqual(connects[0], {"apps": [], "link": SAVED, "mode": "everywhere", "reload": False,
                                       "sites": ["preset:all_ru"]})
        self.assertEqual(connects[1]["reload"], True)
        self.assertNotEqual(connects[1]["link"], SAVED)
        log = self.log()
        first, second = (log.find("бэкенд не ответил за 0,3 с, поднимаюсь по сохранённому ключу"),
                         log.find("ключ на ноде сменился, подменяю на живом туннеле"))
        self.assertGreaterEqual(first, 0, log)
        self.assertGreater(second, first, log)
        self.assertEqual(client.get("connection_state"), "connected")
        time.sleep(1)
        self.assertEqual(len(self.connects()), 2, "the same fresh key again changes nothing")

        flags = self.home / ".cache" / "Kuvo Connect" / "flags"
        de = flags / (fnv1a64("https://127.0.0.4/flags/de.png") + ".png")
        wait_until(de.exists, 20, "the de flag in the cache")
        self.assertEqual(de.read_bytes(), served)
        wait_until(lambda: "флаг https://127.0.0.4/flags/nl.png: HTTP 404" in self.log(), 20, "the 404 line")
        self.assertFalse((flags / (fnv1a64("https://127.0.0.4/flags/nl.png") + ".png")).exists())
        self.assertFalse((flags / (fnv1a64("https://127.0.0.4/flags/lv.png") + ".png")).exists(),
                         "an undecodable file is deleted")
        rows = wait_until(lambda: [r for r in client.get("server_rows") if r.get("has_flag")], 20, "a row with a flag")
        self.assertEqual([r["id"] for r in rows], [1])
        self.assertEqual(client.quit(), 0)

    def test_unreachable_server_without_a_saved_key_gives_up_after_ten_seconds(self):
        self.w.scenario({"listeners": {"127.0.0.2": "closed", "127.0.0.3": "closed", "127.0.0.4": "closed"}})
        client = self.client({})
        wait_until(lambda: "connecting" in client.changes("connection_state"), 20, "connecting")
        wait_until(lambda: client.changes("connection_state")[-1:] == ["disconnected"], 60, "the attempt's end")
        russian = json.loads((HERE.parent.parent / "src" / "i18n" / "data" / "main" / "ru.json").read_text())
        self.assertIn(russian["err_network"], client.changes("toast_text"))
        self.assertTrue(client.get("toast_is_error"))
        tries = self.log().count("/api/country/1/vless")
        self.assertGreaterEqual(tries, 5, self.log())
        self.assertEqual(self.connects(), [], "no key, no connect")
        self.assertEqual(client.quit(), 0)


def main():
    global DRIVER
    if os.geteuid() != 0:
        return not_root_exit_code()
    DRIVER, account_api_netns.SETTINGS = sys.argv[1], sys.argv[2]
    program = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
