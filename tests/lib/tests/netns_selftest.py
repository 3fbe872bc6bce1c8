"""Self-test of the Python harness: ping across a veth pair, a peer started in a
namespace, and nothing left behind afterwards."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from netns import Harness  # noqa: E402


def listed():
    return subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout


def main():
    with Harness() as h:
        a, b = h.namespace("pa"), h.namespace("pb")
        # -w: the new links may take a moment to carry (link-local addresses still
        # being checked on a busy machine), so ping until a reply or five seconds.
        h.veth(a, "10.233.0.1/24", b, "10.233.0.2/24")
        h.run(a, ["ping", "-c1", "-w5", "10.233.0.2"], capture_output=True)
        h.veth(a, "fd00:233::1/64", b, "fd00:233::2/64", "v6a", "v6b")
        h.run(a, ["ping", "-c1", "-w5", "fd00:233::2"], capture_output=True)
        server = h.start(b, ["socat", "TCP-LISTEN:7002,bind=10.233.0.2", "SYSTEM:echo hello"])
        h.wait_port(b, 7002)
        out = h.run(a, ["socat", "-", "TCP:10.233.0.2:7002"], capture_output=True, text=True, input="")
        assert out.stdout.strip() == "hello", out.stdout
        server.wait(timeout=5)
    left = listed()
    assert a not in left and b not in left, left
    print("netns python harness: ok")


if __name__ == "__main__":
    main()
