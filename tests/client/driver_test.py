"""The headless driver answers every member of the UI contract with its default, follows
the UI's writes and callbacks, and ends with status 0 when told to quit.

Usage: driver_test.py KUVO_CONNECT_DRIVER NAME_TABLE
"""

import json
import shutil
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import Client  # noqa: E402

BINARY = None
TABLE = None


def contract_members():
    """(kind, name, type, rest) of every line of the committed name table."""
    members = []
    with open(TABLE, encoding="utf-8") as table:
        for line in table:
            if line.startswith("#") or not line.strip():
                continue
            _object, kind, name, kind_type, rest = (line.rstrip("\n").split(" ", 4) + [""])[:5]
            members.append((kind, name, kind_type, rest))
    return members


def expected_default(kind_type, rest):
    text = rest.rsplit(" ", 1)[0]
    if text == "model":
        return []
    if text == "empty":
        return {"name": "", "city": "", "icon": "", "group_title": "", "ping_text": "", "usage_text": "", "flag": "",
                "id": 0, "ping_level": 0, "globe_icon": False, "has_flag": False, "is_premium": False,
                "youtube_ad_free": False}
    return json.loads(text)


class Driver(unittest.TestCase):
    def setUp(self):
        self.client = Client(BINARY)
        self.addCleanup(self.client.close)

    def test_every_member_answers_its_default_and_quit_ends_with_zero(self):
        properties = [m for m in contract_members() if m[0] == "property"]
        self.assertEqual(len(properties), 65)
        for _kind, name, kind_type, rest in properties:
            with self.subTest(name=name):
                self.assertEqual(self.client.get(name), expected_default(kind_type, rest))
        self.assertEqual(self.client.get("login_number_input"), "")
        self.assertEqual(self.client.quit(), 0)

    def test_writes_and_callbacks(self):
        c = self.client
        self.assertEqual(c.set("exit_confirm_open", True), {"set": "exit_confirm_open"})
        self.assertEqual(c.changes("exit_confirm_open"), [True])
        self.assertEqual(c.changes("modal_open"), [True])
        self.assertEqual(c.set("billing_country", "cn"), {"set": "billing_country"})
        self.assertEqual(c.get("billing_country"), "cn")
        self.assertEqual(c.set("invite_code_input", "ABC"), {"set": "invite_code_input"})
        self.assertEqual(c.get("invite_code_input"), "ABC")
        # The core's own members and unknown names are refused.
        refused = [({"set": "screen", "value": "login"}, "set: the UI does not write screen"),
                   ({"set": "modal_open", "value": False}, "set: the UI does not write modal_open"),
                   ({"set": "support_open", "value": "yes"}, "set support_open: expected a value of type bool"),
                   ({"call": "no_such"}, "call: no callback no_such"),
                   ({"call": "dashboard_tick", "args": []}, "call dashboard_tick: expected 1 arguments")]
        for request, error in refused:
            with self.subTest(request=request):
                start = len(c.lines)
                c.send(request)
                self.assertEqual(c.wait_for(lambda line: "error" in line, start=start), {"error": error})
        # Without a core a callback changes nothing.
        for name, args in (("toggle_connection", []), ("resize_window", [1, 2.5, 3, 4]), ("set_language", [3])):
            with self.subTest(callback=name):
                self.assertEqual(c.call(name, *args), {"called": name})
        self.assertEqual(c.get("connection_state"), "disconnected")
        self.assertEqual(c.quit(), 0)

    def test_end_of_input_ends_the_program(self):
        self.client.proc.stdin.close()
        self.assertEqual(self.client.wait_exit(), 0)

    def test_links_neither_boringssl_nor_qt_quick(self):
        libraries = subprocess.run(["ldd", BINARY], capture_output=True, text=True, check=True).stdout
        self.assertNotIn("android", libraries)
        self.assertNotIn("Quick", libraries)
        self.assertNotIn("Qt6Network", libraries)


class ApplicationMode(unittest.TestCase):
    """KUVO_DRIVER_APP=1: the controller behind the window, with the stand-in kuvocore
    beside the driver."""

    def test_start_up_callbacks_and_the_shutdown_line(self):
        fake = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_kuvocore.py")
        record = tempfile.mkdtemp(prefix="kuvo-driver-record-")
        self.addCleanup(shutil.rmtree, record, True)
        c = Client(BINARY, siblings={"kuvocore": fake},
                   env={"KUVO_DRIVER_APP": "1", "FAKE_CORE_RECORD": record, "LANG": "de_DE.UTF-8"})
        self.addCleanup(c.close)
        self.assertEqual(c.get("screen"), "welcome")
        self.assertEqual(c.get("language"), 3)  # German, from LANG
        c.call("set_language", 16)
        self.assertTrue(c.get("right_to_left"))
        self.assertEqual(c.get("font_family"), "Noto Sans Arabic")
        c.call("navigate_to", "routing")
        self.assertEqual(c.get("current_tab"), "routing")
        self.assertEqual(c.quit(), 0)
        stdin_files = [n for n in os.listdir(record) if n.endswith(".stdin")]
        self.assertEqual(len(stdin_files), 1, os.listdir(record))
        with open(os.path.join(record, stdin_files[0]), "rb") as f:
            lines = f.read().split(b"\n")
        # Start-up asks for the rule sets of the (empty) site rules first; the shutdown
        # line is the last.
        self.assertEqual(json.loads(lines[0]),
                         {"id": 1, "method": "geo_update", "params": {"services": [], "countries": []}})
        self.assertEqual(lines[-2:], [b'{"id":0,"method":"shutdown"}', b""])
        self.assertEqual(len(lines), 3, lines)


if __name__ == "__main__":
    BINARY, TABLE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
