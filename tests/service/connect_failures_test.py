#!/usr/bin/python3
"""How kuvocore's connect fails: the result the client turns into a toast, the state
events, and when the engine start is tried a second time.

usage: connect_failures_test.py KUVOCORE SETTINGS_JSON ORPHAN_ENGINE   (needs root: own namespaces)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from connect_harness import FAKE_ENGINE, LINK, PREPARING, RETRY_BUSY, RETRY_START, ConnectCase, main

APPIMAGE_HINT = ("нет прав на создание VPN-туннеля (CAP_NET_ADMIN). Закройте приложение и запустите AppImage "
                 "заново — при первом запуске он один раз спросит пароль и выдаст себе права.")
SETCAP_HINT = ("нет прав на создание VPN-туннеля (CAP_NET_ADMIN). Переустановите пакет .deb/.rpm — права выдаются "
               "при установке. Либо выдайте вручную: sudo setcap cap_net_admin,cap_net_raw+eip {}")


class Failures(ConnectCase):
    def connect(self, service, link=LINK):
        return service.call("connect", {"link": link, "mode": "selected", "sites": ["example.com"]}, timeout=30)

    def final_event(self, service):
        """The state events once the last one has come, and its log line too: every
        log line of the order is then in."""
        service.wait_events(2, timeout=30)
        events = self.state_events(service)
        service.wait_log(lambda body: body == "[vpn] " + events[-1][1])
        return events

    def test_garbage_link_fails_before_any_engine(self):
        service = self.service()
        result = self.connect(service, "garbage")["result"]
        message = "данный тип протокола не поддерживается клиентом"
        self.assertEqual(result, {"error": message, "ok": False, "toast_key": "err_tunnel_failed"})
        self.assertEqual(self.final_event(service),
                         [("connecting", PREPARING), ("disconnected", "❌ " + message)])
        self.assertEqual(self.records("start"), [])

    def test_missing_engine_is_tried_once_more(self):
        service = self.service(engine=None)
        result = self.connect(service)["result"]
        message = "движок не найден: " + os.path.join(service.folder, "kuvoengine")
        self.assertEqual(result, {"error": message, "ok": False, "toast_key": "err_tunnel_failed"})
        self.assertEqual(self.final_event(service)[-1], ("disconnected", "❌ " + message))
        bodies = service.log_bodies()
        self.assertEqual(bodies.count(RETRY_START), 1, bodies)
        self.assertNotIn(RETRY_BUSY, bodies)

    def test_failed_start_reports(self):
        permission = "TUN: Operation not permitted (os error 1)"
        busy = "интерфейс kuvotun не создан: Device or resource busy (os error 16)"
        # (the engine's first line, extra environment, the toast key, the event text after
        #  "❌ " (None: the error itself), engine starts, the retry line or None)
        cases = [
            ({"error": "подписка истекла", "kind": "subscription", "ok": False}, {},
             "err_tunnel_failed", None, 1, None),
            ({"error": "лимит устройств", "kind": "device_limit", "ok": False}, {},
             "err_tunnel_failed", None, 1, None),
            ({"error": "ключ отклонён", "kind": "auth", "ok": False}, {}, "err_tunnel_failed", None, 1, None),
            ({"error": "нет поля outbounds", "kind": "config", "ok": False}, {},
             "err_bad_config", "ошибка конфигурации: нет поля outbounds", 1, None),
            ({"error": "узел не ответил", "kind": "create", "ok": False}, {},
             "err_tunnel_failed", None, 2, RETRY_START),
            ({"error": busy, "kind": "create", "ok": False}, {}, "err_adapter_busy", None, 2, RETRY_BUSY),
            # The service runs from a folder under /tmp/: the AppImage hint.
            ({"error": permission, "kind": "create", "ok": False}, {},
             "err_no_permission", APPIMAGE_HINT, 1, None),
            ({"error": permission, "kind": "create", "ok": False}, {"APPIMAGE": ""},
             "err_no_permission_appimage", APPIMAGE_HINT, 1, None),
        ]
        for first_line, env, toast, shown, starts, retry in cases:
            with self.subTest(first_line=first_line, env=env):
                open(self.record, "w").close()
                service = self.service("first-line", {"KUVO_FAKE_FIRST_LINE": json.dumps(first_line), **env})
                result = self.connect(service)["result"]
                self.assertEqual(result, {"error": first_line["error"], "ok": False, "toast_key": toast})
                self.assertEqual(self.final_event(service)[-1],
                                 ("disconnected", "❌ " + (shown or first_line["error"])))
                self.assertEqual(len(self.records("start")), starts)
                bodies = service.log_bodies()
                for line in (RETRY_START, RETRY_BUSY):
                    self.assertEqual(bodies.count(line), 1 if line == retry else 0, (line, bodies))
                service.close()

    def test_busy_interface_is_freed_before_the_second_start(self):
        """An engine an earlier service left holds the interface: the retry kills it and
        hands the names back before it starts the engine again."""
        busy = "интерфейс kuvotun не создан: Device or resource busy (os error 16)"
        first_line = {"error": busy, "kind": "create", "ok": False}
        service = self.service("first-line", {"KUVO_FAKE_FIRST_LINE": json.dumps(first_line),
                                              "KUVO_ORPHAN_PLAYS": FAKE_ENGINE}, engine=None)
        beside = os.path.join(service.folder, "kuvoengine")
        shutil.copy2(self.ORPHAN, beside)
        # The clean-up every service does before its first start is behind us.
        self.connect(service, "garbage")
        leftover = subprocess.Popen([beside])
        self.addCleanup(leftover.wait)
        self.addCleanup(leftover.kill)
        self.assertEqual(self.connect(service)["result"]["toast_key"], "err_adapter_busy")
        self.assertEqual(leftover.wait(5), -9)
        with open(self.record, encoding="utf-8") as f:
            order = [json.loads(line)["event"] for line in f if line.strip()]
        self.assertEqual(order, ["start", "restore", "start"])
        bodies = service.log_bodies()
        self.assertLess(bodies.index(RETRY_BUSY),
                        bodies.index("[vpn] 🧹 Завершено осиротевших ядер Kuvo Connect: 1"))

    def test_permission_hint_names_the_program_as_one_shell_word(self):
        parent = tempfile.mkdtemp(prefix="kuvo hint ", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, parent, True)
        first_line = {"error": "Permission denied", "kind": "create", "ok": False}
        service = self.service("first-line", {"KUVO_FAKE_FIRST_LINE": json.dumps(first_line)}, parent=parent)
        self.assertEqual(self.connect(service)["result"]["toast_key"], "err_no_permission")
        quoted = "'" + os.path.join(service.folder, "kuvocore") + "'"
        self.assertEqual(self.final_event(service)[-1], ("disconnected", "❌ " + SETCAP_HINT.format(quoted)))

    def test_document_that_cannot_be_written_is_not_retried(self):
        service = self.service()
        # The data folder's parent is a file: the document has nowhere to go.
        with open(os.path.join(service.home, ".config"), "w") as f:
            f.write("x")
        result = self.connect(service)["result"]
        self.assertEqual((result["ok"], result["toast_key"]), (False, "err_tunnel_failed"))
        state, shown = self.final_event(service)[-1]
        self.assertEqual((state, shown), ("disconnected", "❌ Ошибка генерации конфига: " + result["error"]))
        self.assertNotEqual(result["error"], "")
        self.assertEqual(self.records("start"), [])
        self.assertNotIn(RETRY_START, service.log_bodies())


if __name__ == "__main__":
    ConnectCase.BINARY = os.path.abspath(sys.argv[1])
    ConnectCase.SETTINGS = os.path.abspath(sys.argv[2])
    Failures.ORPHAN = os.path.abspath(sys.argv[3])
    sys.exit(main([Failures]))
