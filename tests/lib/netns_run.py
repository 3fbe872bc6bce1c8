"""What every namespace test script does around its own checks: gathering failures,
the root check, a harness and a scratch folder for the run, and the closing count.

    class Test(Checks):
        def setup(self): ...          # namespaces, servers
        def teardown(self): ...       # optional; runs also when a check raised

    def main():
        return run_in_namespaces("kuvo-x-", lambda h, work: Test(h, work, ...),
                                 lambda t: t.run_x())
"""

import os
import tempfile
import time

from netns import Harness, not_root_exit_code


class Checks:
    """Failures of one test run, each printed as it happens."""

    def __init__(self, h=None, work=None):
        self.h, self.work = h, work
        self.failures = []

    def check(self, cond, what):
        if not cond:
            self.failures.append(what)
            print("FAIL:", what, flush=True)
        return cond

    def wait_for(self, cond, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(0.1)
        return cond()

    def setup(self):
        pass

    def teardown(self):
        pass


def finish(failures, listed=False):
    """The closing line and exit code; `listed` prints failures not printed as they came."""
    if listed:
        for f in failures:
            print("FAIL:", f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


def run_in_namespaces(prefix, make_test, run):
    """Runs `run(test)` on the test `make_test(harness, work)` has set up; a skip (or a
    failure under KUVO_REQUIRE_ROOT=1) without root."""
    if os.geteuid() != 0:
        return not_root_exit_code()
    with Harness() as h, tempfile.TemporaryDirectory(prefix=prefix) as work:
        t = make_test(h, work)
        t.setup()
        try:
            run(t)
        finally:
            t.teardown()
    return finish(t.failures)
