#!/usr/bin/python3
"""kuvocore's start-up clean-up of policy rules, with the fake engine, in a namespace the
test makes before the service starts: leftover rules of the tunnel's band and table go at
the first connect, however many; rules made later stay, since only an abnormal end asks
for the clean-up; and while a tunnel may still live (its interface, a route in its table)
no rule is touched, though an orphan engine is still killed.
usage: rule_sweep_service_test.py KUVOCORE SETTINGS_JSON ORPHAN_ENGINE   (needs root)
"""
import os
import shutil
import subprocess
import sys

from connect_harness import FAKE_ENGINE, LINK, ConnectCase, main
from netns import Harness

REMOVED = "[vpn] [cleanup] убрано осиротевших правил маршрутизации: {}"
KILLED = "[vpn] 🧹 Завершено осиротевших ядер Kuvo Connect: 1"
SWEEP = "[vpn] [cleanup] "


class RuleSweep(ConnectCase):
    ORPHAN = None  # kuvo_orphan_engine

    def setUp(self):
        super().setUp()
        harness = Harness()
        self.addCleanup(harness.close)
        self.ns = harness.namespace("sweep")

    def ip(self, *args):
        subprocess.run(["ip", "-n", self.ns, *args], check=True, capture_output=True)

    def rules(self, family):
        return subprocess.run(["ip", "-n", self.ns, family, "rule", "show"],
                              check=True, capture_output=True, text=True).stdout

    def band_rules(self):
        """The rules of the tunnel's band and table, both families."""
        return [line for family in ("-4", "-6") for line in self.rules(family).splitlines()
                if "lookup 2022" in line and 9000 <= int(line.split(":")[0]) <= 9015]

    def connect(self, service):
        result = service.call("connect", {"link": LINK, "mode": "selected", "sites": ["example.com"]},
                              timeout=30)["result"]
        self.assertTrue(result["ok"], result)

    def test_leftover_band_rules_of_the_table_go(self):
        for priority, table in (("8999", "2022"), ("9000", "2022"), ("9015", "2022"), ("9016", "2022"),
                                ("9003", "100")):
            self.ip("rule", "add", "priority", priority, "table", table)
        self.ip("-6", "rule", "add", "priority", "9007", "table", "2022")
        service = self.service(netns=self.ns)
        self.connect(service)
        service.wait_log(lambda body: body == REMOVED.format(3))
        v4 = self.rules("-4")
        for kept in ("8999:", "9003:", "9016:"):
            self.assertIn(kept, v4)
        for gone in ("9000:", "9015:"):
            self.assertNotIn(gone, v4)
        self.assertNotIn("9007:", self.rules("-6"))

    def test_six_hundred_leftovers_all_go(self):
        batch = os.path.join(self.work, "rules.batch")
        with open(batch, "w") as f:
            for i in range(600):
                f.write(f"rule add priority {9000 + i % 16} from 10.{i // 250}.{i % 250}.0/24 table 2022\n")
        self.ip("-batch", batch)
        self.assertEqual(len(self.band_rules()), 600)
        service = self.service(netns=self.ns)
        self.connect(service)
        service.wait_log(lambda body: body == REMOVED.format(600), timeout=30)
        self.assertEqual(self.band_rules(), [])

    def test_rule_made_after_the_first_clean_up_stays(self):
        service = self.service(netns=self.ns)
        self.connect(service)
        self.assertEqual(service.call("disconnect", timeout=30)["result"], {"ok": True})
        self.ip("rule", "add", "priority", "9001", "table", "2022")
        self.connect(service)
        self.assertEqual(service.call("disconnect", timeout=30)["result"], {"ok": True})
        self.assertIn("9001:", self.rules("-4"))

    def test_tunnel_interface_and_orphan_engine_kill_the_orphan_and_keep_the_rules(self):
        self.ip("tuntap", "add", "kuvotun", "mode", "tun")
        self.ip("rule", "add", "priority", "9000", "table", "2022")
        # The orphan is the service's own engine file, as an earlier run would have left it;
        # started in turn, it plays the fake engine.
        service = self.service(netns=self.ns, engine=None, env={"KUVO_ORPHAN_PLAYS": FAKE_ENGINE})
        beside = shutil.copy2(self.ORPHAN, os.path.join(service.folder, "kuvoengine"))
        orphan = subprocess.Popen(["ip", "netns", "exec", self.ns, beside])
        self.addCleanup(orphan.wait)
        self.addCleanup(orphan.kill)
        service.call("connect", {"link": LINK, "mode": "selected", "sites": ["example.com"]}, timeout=30)
        service.wait_log(lambda body: body == KILLED)
        self.assertEqual(orphan.wait(5), -9)
        self.assertEqual(len(self.band_rules()), 1)
        self.assertEqual([b for b in service.log_bodies() if b.startswith(SWEEP)], [])

    def test_route_in_the_tunnel_table_keeps_the_rules(self):
        self.ip("route", "add", "unreachable", "10.99.0.0/24", "table", "2022")
        self.ip("rule", "add", "priority", "9000", "table", "2022")
        self.ip("-6", "rule", "add", "priority", "9001", "table", "2022")
        service = self.service(netns=self.ns)
        self.connect(service)
        self.assertEqual(len(self.band_rules()), 2)
        self.assertEqual([b for b in service.log_bodies() if b.startswith(SWEEP)], [])


if __name__ == "__main__":
    ConnectCase.BINARY = os.path.abspath(sys.argv[1])
    ConnectCase.SETTINGS = os.path.abspath(sys.argv[2])
    RuleSweep.ORPHAN = os.path.abspath(sys.argv[3])
    sys.exit(main([RuleSweep]))
