#!/usr/bin/python3
"""kuvocore's tunnel orders against the fake engine: superseding, live reloads, the
orphan clean-up, and what a bring-up writes into the document (counters port and
secret) and tells the client (a local proxy).

usage: connect_orders_test.py KUVOCORE ORPHAN_ENGINE SETTINGS_JSON   (needs root)
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from connect_harness import LINK, PREPARING, TUNNEL_UP, ConnectCase, hold_port, main

SUPERSEDED = {"ok": False, "superseded": True}
UP = {"foreign_proxy": "", "ok": True}


def params(site, reload=False):
    return {"link": LINK, "mode": "selected", "sites": [site], "reload": reload}


class Orders(ConnectCase):
    def send_connect(self, service, request_id, site, reload=False):
        service.send({"id": request_id, "method": "connect", "params": params(site, reload)})

    def reply_index(self, service, request_id):
        return next(i for i, line in enumerate(service.stdout_lines) if f'"id":{request_id},' in line)

    def test_only_the_newest_waiting_connect_is_carried_out(self):
        service = self.service("slow=2")
        self.send_connect(service, 1, "a.example")
        self.wait_records("start", 1)
        # Queued in this order behind the bring-up that waits for the slow engine.
        for request_id, site in ((2, "b.example"), (3, "c.example"), (4, "d.example")):
            time.sleep(0.3)
            self.send_connect(service, request_id, site)
        self.assertEqual(service.reply(1, 15)["result"], UP)
        self.assertEqual(service.reply(2, 15)["result"], SUPERSEDED)
        self.assertEqual(service.reply(3, 15)["result"], SUPERSEDED)
        self.assertEqual(service.reply(4, 15)["result"], UP)
        # The two older ones were answered when the worker took the queue, not after the
        # newest one's slow start.
        self.assertLess(self.reply_index(service, 3), self.reply_index(service, 4))
        starts = self.records("start")
        self.assertEqual(len(starts), 2)
        self.assertEqual([r["pid"] for r in self.wait_records("stopped", 1)], [starts[0]["pid"]])
        document = self.document(service)[0]
        text = str(document)
        self.assertIn("d.example", text)
        self.assertNotIn("b.example", text)
        self.assertNotIn("c.example", text)

    def test_disconnect_supersedes_a_waiting_connect(self):
        service = self.service("slow=2")
        self.send_connect(service, 1, "a.example")
        self.wait_records("start", 1)
        time.sleep(0.3)
        self.send_connect(service, 2, "b.example")
        time.sleep(0.3)
        service.send({"id": 3, "method": "disconnect", "params": None})
        self.assertEqual(service.reply(1, 15)["result"], UP)
        self.assertEqual(service.reply(2, 15)["result"], SUPERSEDED)
        service.reply(3, 15)
        self.assertEqual(len(self.records("start")), 1)
        self.wait_records("stopped", 1)
        service.wait_events(3)
        self.assertEqual(self.state_events(service)[-1], ("disconnected", "✅ Настройки сети успешно восстановлены."))
        self.assertEqual(service.call("is_connected")["result"], {"connected": False})

    def test_the_service_stop_is_never_overtaken_by_a_connect(self):
        """A connect whose plan takes a while (thousands of applications) and the end of
        the service right behind it: the connect is turned away, the stop runs, and no
        engine outlives the service (this one would not end at its end of input)."""
        apps = [{"name": f"app{i}", "exe_path": f"/opt/app{i}/bin/app{i}"} for i in range(3000)]
        connect = {"id": 1, "method": "connect",
                   "params": {"link": LINK, "mode": "selected", "apps": apps, "sites": ["a.example"]}}
        for ending in ("shutdown", "end of input"):
            with self.subTest(ending=ending):
                open(self.record, "w").close()
                service = self.service("ignore-eof")
                data = json.dumps(connect).encode() + b"\n"
                if ending == "shutdown":
                    data += b'{"id":2,"method":"shutdown"}\n'
                service.send_raw(data)
                if ending == "end of input":
                    service.close_stdin()
                status, _ = service.wait_exit(15)
                starts = self.records("start")
                for row in starts:
                    try:
                        os.kill(row["pid"], signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.assertEqual(status, 0)
                if ending == "shutdown":
                    self.assertEqual(service.reply(2)["result"], {"ok": True})
                self.assertEqual(service.reply(1)["result"], SUPERSEDED)
                self.assertEqual(starts, [])
                self.assertIn("[vpn] ⏳ Полная остановка VPN и очистка системных маршрутов...", service.log_bodies())
                self.assertEqual(self.state_events(service), [("disconnected", "✅ Настройки сети успешно восстановлены.")])
                service.close()

    def test_reload_swaps_the_document_on_the_running_engine(self):
        service = self.service()
        self.assertEqual(service.call("connect", params("a.example"), timeout=15)["result"], UP)
        port, secret = self.counters(service)
        events_before = len(service.wait_events(2))
        self.assertEqual(service.call("connect", params("b.example", reload=True), timeout=30)["result"], UP)
        document, path = self.document(service)
        self.assertIn("b.example", str(document))
        self.assertEqual(self.counters(service), (port, secret))
        self.assertEqual([r["line"] for r in self.records("stdin")],
                         ['{"cmd":"reload","config":"%s"}' % path])
        self.assertEqual(len(self.records("start")), 1)
        service.wait_log(lambda body: body == "[vpn] конфиг заменён на живом туннеле, разрыва не было")
        service.wait_events(events_before + 1)
        after = [(e["state"], e["msg"]) for e in service.events[events_before:] if e.get("event") == "state"]
        self.assertEqual(after, [("connected", TUNNEL_UP)])

    def test_reload_without_an_engine_is_a_connect(self):
        service = self.service()
        self.assertEqual(service.call("connect", params("a.example", reload=True), timeout=15)["result"], UP)
        service.wait_events(2)
        self.assertEqual(self.state_events(service), [("connecting", PREPARING), ("connected", TUNNEL_UP)])
        self.assertEqual(len(self.records("start")), 1)
        self.assertEqual(self.records("stdin"), [])

    def test_a_node_name_nobody_resolves_is_left_to_the_engine(self):
        # Only lo is up here: neither the DNS-over-HTTPS resolvers nor the system's own
        # can be reached, and both fail at once instead of holding up the bring-up.
        service = self.service()
        self.assertEqual(service.call("connect", params("a.example"), timeout=15)["result"], UP)
        proxy = next(o for o in self.document(service)[0]["outbounds"] if o.get("tag") == "proxy")
        self.assertEqual(proxy["server"], "node.test")
        bodies = service.log_bodies()
        warning = "[vpn] ⚠️ Предразрешение адреса сервера не удалось — ядро попробует само."
        self.assertIn(warning, bodies)
        self.assertLess(bodies.index(warning), bodies.index("[vpn] " + TUNNEL_UP))

    def test_counters_port_prefers_9787_and_the_secret_is_fresh(self):
        service = self.service()
        self.assertEqual(service.call("connect", params("a.example"), timeout=15)["result"], UP)
        port, first_secret = self.counters(service)
        self.assertEqual(port, 9787)
        self.assert_secret(first_secret)
        service.call("disconnect", timeout=15)
        holder = hold_port(service, 9787)
        try:
            self.assertEqual(service.call("connect", params("a.example"), timeout=15)["result"], UP)
            port, secret = self.counters(service)
        finally:
            holder.kill()
            holder.wait()
        self.assertNotEqual(port, 9787)
        self.assert_secret(secret)
        self.assertNotEqual(secret, first_secret)

    def test_local_proxy_is_reported(self):
        service = self.service(env={"https_proxy": "http://u:p@127.0.0.1:3128/"})
        self.assertEqual(service.call("connect", params("a.example"), timeout=15)["result"],
                         {"foreign_proxy": "127.0.0.1:3128", "ok": True})
        service.wait_log(lambda body: body == "[vpn] включён системный прокси 127.0.0.1:3128 — приложения "
                         "пойдут через него, а не через туннель")

    def test_orphan_engine_beside_the_service_is_killed_and_names_restored(self):
        service = self.service(engine=None)
        beside = os.path.join(service.folder, "kuvoengine")
        shutil.copy2(self.ORPHAN, beside)
        elsewhere_dir = tempfile.mkdtemp(prefix="kuvo-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere_dir, True)
        elsewhere = os.path.join(elsewhere_dir, "kuvoengine")
        shutil.copy2(self.ORPHAN, elsewhere)
        orphan = subprocess.Popen([beside])
        other = subprocess.Popen([elsewhere])
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        self.addCleanup(orphan.wait)
        self.addCleanup(orphan.kill)
        service.call("connect", {"link": "garbage"}, timeout=15)
        service.wait_log(lambda body: body == "[vpn] 🧹 Завершено осиротевших ядер Kuvo Connect: 1")
        self.assertEqual(orphan.wait(5), -9)
        self.assertEqual(len(self.wait_records("restore", 1)), 1)
        self.assertIsNone(other.poll())
        # Nothing is pending any more: the next connect finds nothing to clean.
        service.call("connect", {"link": "garbage"}, timeout=15)
        self.assertEqual(len(self.records("restore")), 1)


if __name__ == "__main__":
    ConnectCase.BINARY = os.path.abspath(sys.argv[1])
    Orders.ORPHAN = os.path.abspath(sys.argv[2])
    ConnectCase.SETTINGS = os.path.abspath(sys.argv[3])
    sys.exit(main([Orders]))
