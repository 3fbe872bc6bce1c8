"""A kuvocore under test with the fake engine beside it, for the connect orders.

Each service runs in a network namespace of its own with only lo up, so the counters
port it picks (9787 first) never meets another test's. The fake engine records its runs
in a file of the test's; the engine document is opened with the build's envelope keys.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "envelope"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import kv1  # noqa: E402
from kuvocore_driver import Service  # noqa: E402
from netns import not_root_exit_code  # noqa: E402

FAKE_ENGINE = os.path.join(HERE, "fake_engine.py")
# A link the reader takes and the generator writes a document for.
LINK = "vless://0c3c1c9e-8f2a-4e3a-9d57-5b1c2c3d4e5f@node.test:443?security=reality&pbk=k&sid=1"
PREPARING = "⏳ Подготовка сетевой среды [движок]..."
TUNNEL_UP = "✅ Туннель Kuvo успешно поднят."
RETRY_START = "[vpn] ⚠️ туннель не поднялся — убираемся и пробуем ещё раз..."
RETRY_BUSY = "[vpn] ⚠️ TUN-адаптер занят — чистим систему и пробуем ещё раз..."


class ConnectCase(unittest.TestCase):
    SETTINGS = None  # the build's settings.json

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kuvo-connect-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.record = os.path.join(self.work, "record.jsonl")
        open(self.record, "w").close()

    def service(self, behaviour="ok", env=None, engine=FAKE_ENGINE, netns=None, **options):
        """A running kuvocore with `engine` installed beside it as kuvoengine (None: no
        engine at all); in the named namespace `netns`, else in one of its own."""
        service = fake_engine_service(self.BINARY, self.SETTINGS, self.record, behaviour, env, engine, netns,
                                      **options)
        self.addCleanup(service.close)
        return service

    def records(self, event):
        with open(self.record, encoding="utf-8") as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [row for row in rows if row["event"] == event]

    def wait_records(self, event, count, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            rows = self.records(event)
            if len(rows) >= count:
                return rows
            time.sleep(0.02)
        self.fail(f"fewer than {count} {event} records: {self.records(event)}")

    def document(self, service):
        """The engine document the service wrote, opened."""
        path = os.path.join(service.home, ".config", "Kuvo Connect", "vpn_config.json")
        with open(path, encoding="utf-8") as f:
            sealed = f.read()
        return json.loads(kv1.Envelope.from_settings(self.SETTINGS).open(sealed.strip())), path

    def counters(self, service):
        """(port, secret) of the counters endpoint in the document."""
        stats = self.document(service)[0]["experimental"]["stats_api"]
        host, _, port = stats["external_controller"].rpartition(":")
        self.assertEqual(host, "127.0.0.1")
        return int(port), stats["secret"]

    def assert_secret(self, secret):
        self.assertRegex(secret, re.compile(r"^[0-9a-f]{64}$"))

    def state_events(self, service):
        return [(e["state"], e["msg"]) for e in service.events if e.get("event") == "state"]


def fake_engine_service(binary, settings, record, behaviour="ok", env=None, engine=FAKE_ENGINE, netns=None,
                        **options):
    """kuvocore `binary` with `engine` installed beside it as kuvoengine (None: no engine
    at all), the fake engine recording its runs in `record`; in the named namespace
    `netns`, else in one of its own."""
    full = {"KUVO_FAKE_ENGINE": behaviour, "KUVO_FAKE_RECORD": record, "KUVO_FAKE_SETTINGS": settings}
    full.update(env or {})
    if netns:
        options["wrap"] = ["ip", "netns", "exec", netns]
    service = Service(binary, env=full, own_netns=not netns, **options)
    if engine:
        os.symlink(engine, os.path.join(service.folder, "kuvoengine"))
    return service


def main(case_classes):
    """Runs the cases in namespaces of their own: root only (a skip, or a failure under
    KUVO_REQUIRE_ROOT=1, without it)."""
    if os.geteuid() != 0:
        return not_root_exit_code()
    if shutil.which("unshare") is None:
        print("unshare is missing")
        return 1
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    for case in case_classes:
        suite.addTests(loader.loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


def hold_port(service, port):
    """A listener on 127.0.0.1:`port` inside the service's namespace, until killed."""
    holder = subprocess.Popen(
        ["nsenter", "--net=/proc/%d/ns/net" % service.proc.pid, "/usr/bin/python3", "-c",
         "import socket, sys, time\n"
         "s = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen()\n"
         "print('held', flush=True); time.sleep(600)\n", str(port)],
        stdout=subprocess.PIPE, text=True)
    if holder.stdout.readline().strip() != "held":
        holder.kill()
        raise AssertionError("the port could not be held")
    return holder
