"""What the update and support-log tests share: a test case with a namespace of its own
and the account-server stand-in in it (self.h, self.w), and the stand-in's route for
served bytes."""
import base64
import pathlib
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "lib"))
sys.path.insert(0, str(HERE.parent / "client"))
import account_api_netns  # noqa: E402
from netns import Harness  # noqa: E402


def served(data, **extra):
    """A route answering 200 with these bytes (extra: declared_length, headers …)."""
    return {"status": 200, "body_b64": base64.b64encode(data).decode(), **extra}


class WorldTest(unittest.TestCase):
    def setUp(self):
        self.h = Harness().__enter__()
        self.addCleanup(self.h.close)
        self.w = account_api_netns.World(self.h)
        self.addCleanup(self.w.close)
        self.primary = self.w.settings["api_primary_host"]
