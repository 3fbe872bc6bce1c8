"""Black-box checks of kuvocore's line protocol, its ending and its log.

Usage: protocol_test.py KUVOCORE
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kuvocore_driver import Service  # noqa: E402

BINARY = None
UNPARSED = "[rpc] неразобранный запрос: "
STOPPING = "[vpn] ⏳ Полная остановка VPN и очистка системных маршрутов..."
RESTORED = "✅ Настройки сети успешно восстановлены."
# As root the service runs in a network namespace of its own: a disconnect runs the
# start-up clean-up, whose policy-rule sweep must never see the host's rules (without
# root it could change nothing there).
OWN_NETNS = os.geteuid() == 0


class Protocol(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory(prefix="kuvo-protocol-")
        self.addCleanup(self.data.cleanup)
        self.service = Service(BINARY, own_netns=OWN_NETNS,
                               env={"XDG_DATA_DIRS": self.data.name, "XDG_DATA_HOME": self.data.name})
        self.addCleanup(self.service.close)

    def test_answered_requests(self):
        # (what is sent, id to wait for, the reply)
        cases = [
            ({"id": 1, "method": "ping"}, 1, {"id": 1, "result": {"ok": True}}),
            ([2, "ping"], 2, {"id": 2, "result": {"ok": True}}),
            ([3, "ping", {"x": 1}], 3, {"id": 3, "result": {"ok": True}}),
            ({"id": 4, "method": "ping", "extra": [1, 2]}, 4, {"id": 4, "result": {"ok": True}}),
            ({"id": 5}, 5, {"error": "неизвестный метод: ", "id": 5}),
            ({"id": 6, "method": "Ping"}, 6, {"error": "неизвестный метод: Ping", "id": 6}),
            ({"id": 18446744073709551615, "method": "ping"}, 18446744073709551615,
             {"id": 18446744073709551615, "result": {"ok": True}}),
            ({"id": 7, "method": "traffic"}, 7, {"id": 7, "result": {"down": 0, "ok": False, "up": 0}}),
            ({"id": 8, "method": "is_connected"}, 8, {"id": 8, "result": {"connected": False}}),
            ({"id": 9, "method": "ping_nodes", "params": None}, 9, {"id": 9, "result": {"ms": []}}),
            # Targets that fail before any name is looked up or packet sent.
            ({"id": 10, "method": "ping_nodes", "params": {"targets": ["127.0.0.1:a", 1, "127.0.0.1"]}}, 10,
             {"id": 10, "result": {"ms": [-1, -1]}}),
            ({"id": 13, "method": "prewarm_apps"}, 13, {"id": 13, "result": {"ok": True}}),
            ({"id": 15, "method": "release_apps_cache"}, 15, {"id": 15, "result": {"ok": True}}),
            ({"id": 16, "method": "connect", "params": None}, 16,
             {"id": 16, "result": {"error": "invalid type: null, expected connect parameters as an object or array",
                                   "ok": False, "toast_key": "err_bad_config"}}),
            ({"id": 17, "method": "неведомый"}, 17, {"error": "неизвестный метод: неведомый", "id": 17}),
        ]
        for request, request_id, reply in cases:
            self.service.send(request)
        for request, request_id, reply in cases:
            with self.subTest(request=request):
                self.assertEqual(self.service.reply(request_id), reply)
        self.service.send({"method": "ping"})
        self.assertEqual(self.service.reply(0), {"id": 0, "result": {"ok": True}})
        # Compact, keys in byte order, non-ASCII as UTF-8.
        self.assertIn('{"error":"неизвестный метод: неведомый","id":17}', self.service.stdout_lines)
        # prewarm_apps logs its background scan's line, whenever it ends; nothing else.
        self.assertEqual([line for line in self.service.log if not line.body.startswith("[apps] скан: 0 ")], [])

    def test_scans_answer_lists(self):
        # The data folders are the test's own empty one; running programs of the host
        # may still be listed, so only the shape is checked here.
        for request_id, method in ((11, "scan_apps"), (12, "scan_running")):
            self.service.send({"id": request_id, "method": method})
            apps = self.service.reply(request_id)["result"]["apps"]
            self.assertIsInstance(apps, list)
            for app in apps:
                self.assertEqual(set(app) - {"icon"}, {"name", "exe_path"})

    @unittest.skipUnless(OWN_NETNS, "the downloads may leave the machine outside a namespace of its own")
    def test_geo_update_without_a_network(self):
        self.service.send({"id": 14, "method": "geo_update", "params": None})
        self.assertEqual(self.service.reply(14, timeout=60), {"id": 14, "result": {"updated": False}})
        self.assertEqual(self.service.log, [])

    def test_unparsed_lines_are_logged_and_not_answered(self):
        lines = [
            b'{"id":1,"id":1,"method":"ping"}',
            b'{"id":-1,"method":"ping"}',
            b'{"id":1.5,"method":"ping"}',
            b'{"id":5.0,"method":"ping"}',
            b'{"id":18446744073709551616,"method":"ping"}',
            b'{"id":1,"method":"ping"} trailing',
            b'[1,"ping",null,"more"]',
        ]
        quiet = [b"", b"   \t", b"\xef\xbb\xbf", b"\xef\xbb\xbf\xef\xbb\xbf  "]
        for line in quiet + lines:
            self.service.send_raw(line + b"\n")
        self.service.send({"id": 99, "method": "ping"})
        self.service.reply(99)
        deadline = time.monotonic() + 10
        while len(self.service.log_bodies()) < len(lines) and time.monotonic() < deadline:
            time.sleep(0.01)
        bodies = self.service.log_bodies()
        self.assertEqual(len(bodies), len(lines), bodies)
        for body in bodies:
            self.assertTrue(body.startswith(UNPARSED), body)
        self.assertIn("duplicate field `id`", bodies[0])
        self.assertEqual(list(self.service.replies), [99])

    def test_memstats(self):
        page = int(subprocess.check_output(["getconf", "PAGESIZE"]))
        result = self.service.call("memstats")["result"]
        self.assertGreater(result["rss"], 0)
        self.assertEqual(result["rss"] % page, 0)
        self.assertGreaterEqual(result["threads"], 3)

    def test_disconnect_without_a_tunnel(self):
        self.assertEqual(self.service.call("disconnect", request_id=3), {"id": 3, "result": {"ok": True}})
        self.assertEqual(self.service.wait_events(1),
                         [{"event": "state", "msg": RESTORED, "state": "disconnected"}])
        self.assertIn('{"event":"state","msg":"' + RESTORED + '","state":"disconnected"}',
                      self.service.stdout_lines)
        self.service.wait_log(lambda body: body == STOPPING)


class Ending(unittest.TestCase):
    def start(self, **kwargs):
        service = Service(BINARY, own_netns=OWN_NETNS, **kwargs)
        self.addCleanup(service.close)
        return service

    def test_shutdown_with_input_open(self):
        service = self.start()
        service.send({"id": 4, "method": "shutdown"})
        status, _ = service.wait_exit(timeout=10)
        self.assertEqual(status, 0)
        self.assertEqual(service.stdout_lines[0], '{"id":4,"result":{"ok":true}}')
        self.assertEqual(service.log_bodies().count(STOPPING), 1)

    def test_shutdown_then_input_closed(self):
        service = self.start()
        service.send({"id": 4, "method": "shutdown"})
        service.close_stdin()
        status, _ = service.wait_exit(timeout=10)
        self.assertEqual(status, 0)
        self.assertEqual(service.replies, {4: [{"id": 4, "result": {"ok": True}}]})
        self.assertEqual(service.log_bodies().count(STOPPING), 1)

    def test_end_of_input(self):
        service = self.start()
        service.send_raw(b'{"id":1,"method":"ping"}')  # the last line needs no line feed
        service.close_stdin()
        status, _ = service.wait_exit(timeout=10)
        self.assertEqual(status, 0)
        self.assertEqual(service.replies, {1: [{"id": 1, "result": {"ok": True}}]})

    def test_a_line_that_is_not_utf8_ends_the_service(self):
        service = self.start()
        service.send_raw(b'{"id":1,"method":"\xff"}\n{"id":2,"method":"ping"}\n')
        status, _ = service.wait_exit(timeout=10)
        self.assertEqual(status, 0)
        self.assertEqual(service.replies, {})

    def test_a_closed_output_does_not_end_the_service(self):
        service = self.start(output_closed=True)
        service.send({"id": 1, "method": "ping"})
        service.send({"id": 2, "method": "disconnect"})
        service.send_raw(b"not json\n")
        service.wait_log(lambda body: body.startswith(UNPARSED))
        self.assertIsNone(service.proc.poll())
        service.close_stdin()
        status, _ = service.wait_exit(timeout=10)
        self.assertEqual(status, 0)


class Log(unittest.TestCase):
    def test_stamp_is_the_local_time(self):
        # (TZ, its offset from UTC in seconds)
        for zone, offset in [("UTC", 0), ("IST-5:30", 5 * 3600 + 1800), ("NST3:30", -(3 * 3600 + 1800))]:
            with self.subTest(zone=zone):
                with Service(BINARY, tz=zone, own_netns=OWN_NETNS) as service:
                    service.send_raw(b"x\n")
                    line = service.wait_log(lambda body: body.startswith(UNPARSED))
                    self.assertRegex(line.text, r"^\d\d:\d\d:\d\d \[rpc\] ")
                    allowed = {time.strftime("%H:%M:%S", time.gmtime(line.wall + offset + slack))
                               for slack in (-2, -1, 0, 1)}
                    self.assertIn(line.text[:8], allowed)

    def test_a_line_break_in_a_text_is_written_as_it_is(self):
        with Service(BINARY, own_netns=OWN_NETNS) as service:
            service.send_raw(b'{"a\\nb":1,"a\\nb":2}\n')
            service.wait_log(lambda body: body == UNPARSED + "duplicate field `a")
            service.send({"id": 1, "method": "ping"})
            service.reply(1)
            texts = [line.text for line in service.log]
            self.assertEqual(texts[1], "b`")


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
