#!/usr/bin/python3
"""kuvocore's start-up clean-up of policy rules, with the fake engine, in a namespace of
the service's own: leftover rules of the tunnel's band and table go at the first
connect; rules made later stay, since only an abnormal end asks for the clean-up.
usage: rule_sweep_service_test.py KUVOCORE SETTINGS_JSON   (needs root: own namespaces)
"""
import os
import subprocess
import sys

from connect_harness import LINK, ConnectCase, main

REMOVED = "[vpn] [cleanup] убрано осиротевших правил маршрутизации: 3"


class RuleSweep(ConnectCase):
    def ip(self, service, *args):
        subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % service.proc.pid, "ip", *args], check=True)

    def rules(self, service, family):
        return subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % service.proc.pid, "ip", family, "rule", "show"],
                              check=True, capture_output=True, text=True).stdout

    def connect(self, service):
        result = service.call("connect", {"link": LINK, "mode": "selected", "sites": ["example.com"]},
                              timeout=30)["result"]
        self.assertTrue(result["ok"], result)

    def test_leftover_band_rules_of_the_table_go(self):
        service = self.service()
        for priority, table in (("8999", "2022"), ("9000", "2022"), ("9015", "2022"), ("9016", "2022"),
                                ("9003", "100")):
            self.ip(service, "rule", "add", "priority", priority, "table", table)
        self.ip(service, "-6", "rule", "add", "priority", "9007", "table", "2022")
        self.connect(service)
        service.wait_log(lambda body: body == REMOVED)
        v4 = self.rules(service, "-4")
        for kept in ("8999:", "9003:", "9016:"):
            self.assertIn(kept, v4)
        for gone in ("9000:", "9015:"):
            self.assertNotIn(gone, v4)
        self.assertNotIn("9007:", self.rules(service, "-6"))

    def test_rule_made_after_the_first_clean_up_stays(self):
        service = self.service()
        self.connect(service)
        self.assertEqual(service.call("disconnect", timeout=30)["result"], {"ok": True})
        self.ip(service, "rule", "add", "priority", "9001", "table", "2022")
        self.connect(service)
        self.assertEqual(service.call("disconnect", timeout=30)["result"], {"ok": True})
        self.assertIn("9001:", self.rules(service, "-4"))


if __name__ == "__main__":
    ConnectCase.BINARY = os.path.abspath(sys.argv[1])
    ConnectCase.SETTINGS = os.path.abspath(sys.argv[2])
    sys.exit(main([RuleSweep]))
