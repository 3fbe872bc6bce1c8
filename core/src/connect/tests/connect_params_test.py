"""Black-box checks of kuvocore's `connect` for parameters it cannot read: each is a
result with err_bad_config, no order is given and no event is raised.

Usage: connect_params_test.py KUVOCORE
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "service"))
from kuvocore_driver import Service  # noqa: E402

BINARY = None


class BadParams(unittest.TestCase):
    def setUp(self):
        self.service = Service(BINARY)
        self.addCleanup(self.service.close)

    def assert_bad_config(self, reply, error_part):
        result = reply["result"]
        self.assertEqual(sorted(result), ["error", "ok", "toast_key"])
        self.assertEqual((result["ok"], result["toast_key"]), (False, "err_bad_config"))
        self.assertIn(error_part, result["error"])

    def test_unreadable_params(self):
        # (the request line, a part of the reader's message)
        cases = [
            (b'{"id":1,"method":"connect","params":null}', "invalid type: null"),
            (b'{"id":2,"method":"connect"}', "invalid type: null"),
            (b'{"id":3,"method":"connect","params":"vless://x"}', "invalid type: string"),
            (b'{"id":4,"method":"connect","params":{"link":7}}', "expected a string for `link`"),
            (b'{"id":5,"method":"connect","params":{"reload":"true"}}', "expected a boolean for `reload`"),
            (b'{"id":6,"method":"connect","params":{"link":"a","link":"a"}}', "duplicate field `link`"),
            (b'{"id":7,"method":"connect","params":{"sites":["a.com",1]}}', "expected a string"),
            (b'{"id":8,"method":"connect","params":{"apps":[{"exe_path":1}]}}', "expected a string for `exe_path`"),
            (b'{"id":9,"method":"connect","params":{"apps":[{"name":"a","name":"b"}]}}', "duplicate field `name`"),
            (b'{"id":10,"method":"connect","params":{"apps":["/usr/bin/x"]}}', "invalid type: string"),
            # Array forms alike.
            (b'[11,"connect",[7]]', "expected a string for element 1"),
            (b'[12,"connect",["k","selected",[["n","/a","x"]]]]', "invalid length"),
            (b'[13,"connect",["k","Selected",[],[],"no"]]', "expected a boolean for element 5"),
            (b'[14,"connect",["k","selected",{"x":1}]]', "expected a sequence for `apps`"),
        ]
        for line, _ in cases:
            self.service.send_raw(line + b"\n")
        for request_id, (line, error_part) in enumerate(cases, start=1):
            with self.subTest(line=line):
                self.assert_bad_config(self.service.reply(request_id), error_part)
        self.assertEqual(self.service.call("ping", request_id=99), {"id": 99, "result": {"ok": True}})
        self.assertEqual(self.service.events, [])
        self.assertEqual(self.service.log, [])


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
