"""The client's account-server requests against the stand-in, in a namespace of the
test's own (loopback only): the agent's headers and pinning, the two origins and their
remembered order, the time limits, the failure line, system resolution after both
origins failed, the bodies byte for byte, the hardware id and the home country.

Usage: account_api_netns.py KUVO_API_PROBE SETTINGS_JSON
Needs root (77 without it, 1 when KUVO_REQUIRE_ROOT=1).
"""
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "lib"))
sys.path.insert(0, str(HERE.parent / "envelope"))
import kv1  # noqa: E402
from netns import Harness, not_root_exit_code  # noqa: E402

STAND_IN = HERE.parent / "fixtures" / "account_server.py"
PROBE = None
SETTINGS = None
ACCOUNT = "1234567812345678"
DEVICE = "dev-7f3a"
# A request that cannot finish sooner (6 s connect, 10 s head) and an outer bound.
PROBE_LIMIT = 60


class World:
    """One namespace with the stand-in on 127.0.0.2–.4 and a fresh configuration folder."""

    def __init__(self, harness):
        self.h = harness
        self.ns = harness.namespace("api")
        self.tmp = tempfile.TemporaryDirectory(prefix="kuvo-api-")
        self.dir = pathlib.Path(self.tmp.name)
        self.run_dir = self.dir / "server"
        self.appdata = self.dir / "appdata"
        self.run_dir.mkdir()
        self.appdata.mkdir()
        self.settings = json.loads(pathlib.Path(SETTINGS).read_text())
        harness.resolver(self.ns, ["127.0.0.1"])  # nobody answers there: no DNS at all
        self.hosts([])
        self.server = harness.start(self.ns, ["/usr/bin/python3", str(STAND_IN), "--settings", SETTINGS,
                                              "--dir", str(self.run_dir)])
        deadline = time.monotonic() + 20
        while not (self.run_dir / "ready").exists():
            if time.monotonic() > deadline or self.server.poll() is not None:
                raise RuntimeError("the account-server stand-in did not start")
            time.sleep(0.05)

    def close(self):
        self.tmp.cleanup()

    def scenario(self, value):
        (self.run_dir / "scenario.json").write_text(json.dumps(value))

    def requests(self):
        path = self.run_dir / "requests.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def backend(self):
        path = self.appdata / "Kuvo Connect" / "backend.json"
        return path.read_text() if path.exists() else None

    def hosts(self, lines):
        os.makedirs(f"/etc/netns/{self.ns}", exist_ok=True)
        pathlib.Path(f"/etc/netns/{self.ns}/hosts").write_text("".join(f"{line}\n" for line in lines))

    def probe(self, *requests, env=None, machine_id=None, dbus_machine_id=None):
        """Runs the requests in one process: (outcomes, failure lines, seconds taken)."""
        environment = {"PATH": "/usr/bin:/bin", "APPDATA": str(self.appdata), "LANG": "C.UTF-8",
                       "SSL_CERT_FILE": str(self.run_dir / "ca.pem"), "HOME": str(self.dir)}
        environment.update(env or {})
        argv = [PROBE, *requests]
        if machine_id is not None:
            # The probe's own mount namespace with the given machine id.
            id_file = self.dir / "machine-id"
            id_file.write_bytes(machine_id)
            script = f'mount --bind "{id_file}" /etc/machine-id && '
            if dbus_machine_id is not None:
                # A tmpfs over /var/lib, in the probe's own mount namespace only.
                script += (f'mount -t tmpfs none /var/lib && mkdir /var/lib/dbus && '
                           f'printf %s "{dbus_machine_id}" > /var/lib/dbus/machine-id && ')
            script += 'exec "$@"'
            argv = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", *argv]
        start = time.monotonic()
        done = self.h.run(self.ns, ["env", "-i", *[f"{k}={v}" for k, v in environment.items()], *argv],
                          capture_output=True, text=True, timeout=PROBE_LIMIT, check=False)
        elapsed = time.monotonic() - start
        if done.returncode != 0:
            raise AssertionError(f"probe failed ({done.returncode}): {done.stderr}")
        outcomes = [json.loads(line) for line in done.stdout.splitlines()]
        failures = [line for line in done.stderr.splitlines() if line.startswith("[kuvo] ")]
        return outcomes, failures, elapsed


class AccountApiTest(unittest.TestCase):
    def setUp(self):
        self.h = Harness().__enter__()
        self.addCleanup(self.h.close)
        self.w = World(self.h)
        self.addCleanup(self.w.close)

    def listener(self, entry):
        return entry["listener"]

    # --- the agent ----------------------------------------------------------------
    def test_user_agent_and_pinning_ignore_proxies_and_dns(self):
        # No name resolves (an empty hosts file, no resolver) and every proxy is dead.
        self.w.hosts([])
        dead = {"HTTPS_PROXY": "http://127.0.0.9:9", "https_proxy": "http://127.0.0.9:9",
                "ALL_PROXY": "http://127.0.0.9:9", "all_proxy": "http://127.0.0.9:9"}
        outcomes, failures, _ = self.w.probe("settings", env=dead)
        self.assertIn("value", outcomes[0], outcomes)
        self.assertEqual(failures, [])
        [entry] = self.w.requests()
        self.assertEqual(entry["listener"], "127.0.0.2")
        self.assertEqual(entry["headers"]["user-agent"], "KuvoConnect/1.0")
        self.assertEqual(entry["headers"]["host"], self.w.settings["api_primary_host"])
        self.assertEqual(entry["sni"], self.w.settings["api_primary_host"])

    def test_concurrent_requests_each_take_a_handle_of_their_own(self):
        outcomes, failures, _ = self.w.probe("parallel,12", "parallel,12")
        self.assertEqual([o["value"] for o in outcomes], [12, 12])
        self.assertEqual(failures, [])
        self.assertEqual(len(self.w.requests()), 24)

    # --- the origins --------------------------------------------------------------
    def test_refused_primary_falls_back_and_the_fallback_stays_first(self):
        self.w.scenario({"listeners": {"127.0.0.2": "closed"}})
        time.sleep(0.3)  # the stand-in closes the listener on its next look
        before = int(time.time())
        outcomes, failures, _ = self.w.probe("settings", "settings")
        after = int(time.time())
        self.assertTrue(all("value" in o for o in outcomes), outcomes)
        self.assertEqual(failures, [])
        self.assertEqual([self.listener(e) for e in self.w.requests()], ["127.0.0.3", "127.0.0.3"])
        self.assertTrue(before + 600 <= int(self.w.backend()) <= after + 600, self.w.backend())
        # A new process reads the file: the fallback first again.
        self.w.scenario({})
        time.sleep(0.3)
        self.w.probe("settings")
        self.assertEqual(self.listener(self.w.requests()[-1]), "127.0.0.3")

    def test_silent_fallback_first_gives_way_to_the_primary_after_the_head_limit(self):
        (self.w.appdata / "Kuvo Connect").mkdir()
        (self.w.appdata / "Kuvo Connect" / "backend.json").write_text(str(int(time.time()) + 300))
        self.w.scenario({"listeners": {"127.0.0.3": "no_head"}})
        outcomes, failures, elapsed = self.w.probe("settings")
        self.assertIn("value", outcomes[0], outcomes)
        self.assertEqual(failures, [])
        self.assertEqual([self.listener(e) for e in self.w.requests()], ["127.0.0.3", "127.0.0.2"])
        self.assertEqual(self.w.backend(), "0")
        self.assertTrue(9 <= elapsed < 14.5, elapsed)  # the 10 s head limit, not the 15 s overall one

    def test_silent_before_tls_fails_its_attempt_at_the_connect_limit(self):
        self.w.scenario({"listeners": {"127.0.0.2": "silent"}})
        outcomes, failures, elapsed = self.w.probe("settings")
        self.assertIn("value", outcomes[0], outcomes)
        self.assertEqual([self.listener(e) for e in self.w.requests()], ["127.0.0.3"])
        self.assertTrue(5 <= elapsed < 9.5, elapsed)

    def test_a_server_error_is_not_retried_at_the_other_origin(self):
        self.w.scenario({"routes": {"GET /api/countries": {"status": 500, "text": ""}}})
        outcomes, failures, _ = self.w.probe(f"countries,{ACCOUNT}")
        self.assertEqual(outcomes[0]["error"], {"kind": "Server", "message": "HTTP 500"})
        self.assertEqual(len(self.w.requests()), 1)
        self.assertEqual(failures, ["[kuvo] запрос /api/countries: Server HTTP 500"])
        self.assertIsNone(self.w.backend())

    def test_both_refused_logs_once_then_resolves_through_the_system(self):
        primary = self.w.settings["api_primary_host"]
        fallback = self.w.settings["api_fallback_host"]
        self.w.scenario({"listeners": {"127.0.0.2": "closed", "127.0.0.3": "closed"}})
        time.sleep(0.3)  # the stand-in closes the listeners on its next look
        # The system names .4 for both hosts.
        self.w.hosts([f"127.0.0.4 {primary} {fallback}"])
        hosts_file = pathlib.Path(f"/etc/netns/{self.w.ns}/hosts")
        emptied = self.w.dir / "emptied"
        # Once the second request has reached the stand-in, a helper empties the hosts
        # file; the probe waits for that before its third request, which then finds no
        # name and goes to the last address the system gave.
        script = (f"until [ -s {self.w.run_dir}/requests.jsonl ]; do sleep 0.02; done;"
                  f" : > {hosts_file}; touch {emptied}")
        helper = subprocess.Popen(["sh", "-c", script])
        try:
            outcomes, failures, _ = self.w.probe(f"countries,{ACCOUNT}", f"countries,{ACCOUNT}", f"pause,{emptied}",
                                                 f"countries,{ACCOUNT}")
        finally:
            helper.kill()
            helper.wait()
        self.assertEqual(outcomes[0]["error"]["kind"], "Network")
        self.assertEqual(len(failures), 1, failures)
        self.assertTrue(failures[0].startswith("[kuvo] запрос /api/countries: Network "), failures)
        self.assertNotIn("?", failures[0])
        self.assertIn("value", outcomes[1], outcomes)
        self.assertIn("value", outcomes[3], outcomes)
        self.assertEqual(hosts_file.read_text(), "")
        self.assertEqual([self.listener(e) for e in self.w.requests()], ["127.0.0.4"] * 2)

    # --- bodies and headers -------------------------------------------------------
    def test_bodies_byte_exact_and_headers(self):
        machine_id = b"ABCDEF12\n"
        hw = "l:" + hashlib.sha256(b"abcdef12").hexdigest()
        self.w.scenario({})
        requests = [f"register_free,ru,{DEVICE}", f"register,INV-1,{DEVICE},kz", f"auth,{ACCOUNT},{DEVICE}",
                    f"heartbeat,{ACCOUNT},{DEVICE}", f"heartbeat,{ACCOUNT},{DEVICE}", f"auth,{ACCOUNT},{DEVICE}",
                    f"offline,{ACCOUNT},{DEVICE}", f"billing,{ACCOUNT},ru", f"usage,{ACCOUNT},{DEVICE},-3,7",
                    f"delete,{ACCOUNT}", f"keys,{ACCOUNT},{DEVICE}", f"countries,{ACCOUNT}",
                    f"key,{ACCOUNT},{DEVICE},2", f"subscription,{ACCOUNT},{DEVICE}", "settings"]
        outcomes, failures, _ = self.w.probe(*requests, env={"LANG": "de_DE.UTF-8"}, machine_id=machine_id)
        self.assertEqual(failures, [])
        self.assertTrue(all("value" in o for o in outcomes), outcomes)
        log = self.w.requests()
        posts = [(e["target"], e["body"]) for e in log if e["method"] == "POST"]
        hw_json = json.dumps([hw])
        self.assertEqual(posts, [
            ("/api/register_free", '{"billing_country":"ru","code":"","device_id":"dev-7f3a","gift_notice":1,'
                                   f'"hw":{hw_json},"platform":"linux","source":"linux"}}'),
            ("/api/register", '{"billing_country":"kz","device_id":"dev-7f3a","gift_notice":1,'
                              f'"hw":{hw_json},"invite_code":"INV-1","platform":"linux","source":"linux"}}'),
            ("/api/auth", f'{{"client":4,"code":"{ACCOUNT}","device_id":"dev-7f3a","hw":{hw_json},"platform":"linux"}}'),
            ("/api/heartbeat",
             f'{{"client":4,"code":"{ACCOUNT}","device_id":"dev-7f3a","hw":{hw_json},"platform":"linux"}}'),
            # The first heartbeat's reply said hw_ok; log-in still sends the id.
            ("/api/heartbeat", f'{{"client":4,"code":"{ACCOUNT}","device_id":"dev-7f3a","hw":[],"platform":"linux"}}'),
            ("/api/auth", f'{{"client":4,"code":"{ACCOUNT}","device_id":"dev-7f3a","hw":{hw_json},"platform":"linux"}}'),
            ("/api/heartbeat/offline", f'{{"code":"{ACCOUNT}","device_id":"dev-7f3a"}}'),
            ("/api/account/billing_country", f'{{"billing_country":"ru","code":"{ACCOUNT}"}}'),
            ("/api/usage", f'{{"code":"{ACCOUNT}","delta_normal_mb":0,"delta_whitelist_mb":7,"device_id":"dev-7f3a"}}'),
            ("/api/account/delete", f'{{"code":"{ACCOUNT}"}}'),
        ])
        for entry in log:
            headers = entry["headers"]
            if entry["method"] == "POST":
                self.assertEqual(headers["content-type"], "application/json")
                self.assertFalse([h for h in headers if h.startswith("x-kuvo-")], entry)
        gets = {e["target"]: {h: v for h, v in e["headers"].items() if h.startswith("x-kuvo-")}
                for e in log if e["method"] == "GET"}
        both = {"x-kuvo-code": ACCOUNT, "x-kuvo-device": DEVICE}
        self.assertEqual(gets, {
            "/api/keys?client=4&kf=kv1&home=de": both,
            "/api/countries?client=4&home=de": {"x-kuvo-code": ACCOUNT},
            "/api/country/2/vless?client=4&kf=kv1&home=de": both,
            "/api/subscription?client=4&home=de": both,
            "/api/settings": {},
        })
        # The keys come as the server sealed them; the one-location key is the envelope.
        envelope = kv1.Envelope.from_settings(SETTINGS)
        keys = outcomes[10]["value"]["keys"]
        self.assertEqual(sorted(keys), ["1", "2", "3"])
        self.assertTrue(envelope.open(keys["2"]).startswith("vless://"))
        self.assertEqual(envelope.open(outcomes[12]["value"]), envelope.open(keys["2"]))
        self.assertEqual(outcomes[11]["value"], [3, 1, 2])

    def test_home_country_only_for_a_two_letter_territory(self):
        for lang, query in (("de", "/api/countries?client=4"), ("en_USA.UTF-8", "/api/countries?client=4"),
                            ("pt_BR.UTF-8", "/api/countries?client=4&home=br")):
            with self.subTest(lang=lang):
                self.w.probe(f"countries,{ACCOUNT}", env={"LANG": lang})
                self.assertEqual(self.w.requests()[-1]["target"], query)

    def test_short_machine_id_sends_no_hardware_id(self):
        # A readable /etc/machine-id decides alone, though the other file holds an id.
        dbus_id = "0123456789abcdef0123456789abcdef"
        self.w.probe(f"auth,{ACCOUNT},{DEVICE}", machine_id=b"abc", dbus_machine_id=dbus_id)
        self.assertEqual(json.loads(self.w.requests()[-1]["body"])["hw"], [])

    # --- replies ------------------------------------------------------------------
    def test_reply_over_4_mib_is_unusable(self):
        for size, usable in ((4 * 1024 * 1024, True), (4 * 1024 * 1024 + 1, False)):
            with self.subTest(size=size):
                self.w.scenario({"routes": {"GET /api/keys": {"size": size}}})
                outcomes, _, _ = self.w.probe(f"keys,{ACCOUNT},{DEVICE}")
                if usable:
                    self.assertIn("value", outcomes[0])
                else:
                    self.assertEqual(outcomes[0]["error"], {"kind": "Server", "message": "неверный ответ сервера"})

    def test_pending_invite_from_the_image_name(self):
        outcomes, _, _ = self.w.probe("pending", env={"APPIMAGE": "/opt/Kuvo-invite-ABC_1.AppImage"})
        self.assertEqual(outcomes[0]["from_image"], True)
        self.assertEqual(self.w.requests()[-1]["target"], "/api/invite/pending?invite=ABC_1")


def main():
    global PROBE, SETTINGS
    if os.geteuid() != 0:
        return not_root_exit_code()
    PROBE, SETTINGS = sys.argv[1], sys.argv[2]
    program = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
