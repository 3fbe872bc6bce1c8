#!/usr/bin/python3
"""The engine's flow tasks behind a real TUN device, with real applications.

Namespace "app" holds the TUN device driven by the flow harness (the packet path with
the engine's TCP and UDP flow tasks); namespace "up" holds dnsmasq, which knows the
test names, and the servers. An application asks the engine's DNS for a name, gets a
fake address routed into the TUN device, and connects to it; the flow turns the fake
address back into the name, resolves it through dnsmasq and connects directly over the
veth pair.

    flow_netns_test.py HARNESS
"""

import hashlib
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "lib"))
from netns import Harness  # noqa: E402

SLACK = 4  # waits are bounds against hangs, not measurements
TUN_ADDR = "10.201.0.1/24"
UP_A, UP_B = "10.203.0.1/24", "10.203.0.2/24"
UPSTREAM = "10.203.0.2"
FAKE_POOL = "198.18.0.0/15"
ELSEWHERE_DNS = "192.0.2.53"  # any address on port 53 is answered by the engine

# Reads until the client's end of data, then answers with the digest and closes: the
# answer can only come after a half-close has reached the server.
DIGEST_SERVER = r"""
import hashlib, socket, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], int(sys.argv[2])))
srv.listen(4)
while True:
    c, _ = srv.accept()
    h = hashlib.sha256()
    while True:
        b = c.recv(65536)
        if not b:
            break
        h.update(b)
    c.sendall(h.hexdigest().encode())
    c.close()
"""

# Sends a payload, shuts its sending side, prints what comes back until the end.
HALF_CLOSE_CLIENT = r"""
import socket, sys
payload = bytes(range(256)) * int(sys.argv[3])
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
s.sendall(payload)
s.shutdown(socket.SHUT_WR)
got = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    got += b
print(got.decode())
"""


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.items.append(what)


def main():
    harness = sys.argv[1]
    f = Failures()
    with Harness() as h, tempfile.TemporaryDirectory() as work:
        app, up = h.namespace("app"), h.namespace("up")
        h.veth(app, UP_A, up, UP_B)
        h.run(app, ["ip", "tuntap", "add", "dev", "ktun0", "mode", "tun"])
        h.run(app, ["ip", "addr", "add", TUN_ADDR, "dev", "ktun0"])
        h.run(app, ["ip", "link", "set", "ktun0", "up"])
        for net in (FAKE_POOL, "192.0.2.0/24"):
            h.run(app, ["ip", "route", "add", net, "dev", "ktun0"])

        h.start(up, ["dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                     "--listen-address=" + UPSTREAM, "--address=/web.test/" + UPSTREAM,
                     "--pid-file=" + os.path.join(work, "dnsmasq.pid")])
        h.start(up, ["/usr/bin/python3", "-c", DIGEST_SERVER, UPSTREAM, "9100"])
        h.wait_port(up, 9100, timeout=5 * SLACK)
        h.wait_port(up, 53, proto="udp", timeout=5 * SLACK)

        log_path = os.path.join(work, "harness.log")
        with open(log_path, "w") as log:
            env = dict(os.environ, KUVO_LOG="trace")
            proc = h.start(app, [harness, "--tun", "ktun0", "--addr", TUN_ADDR, "--resolver", UPSTREAM,
                                 "--uplink", "veth0"], stderr=log, env=env)
            deadline = time.monotonic() + 5 * SLACK
            while "ready" not in open(log_path).read():
                if time.monotonic() > deadline or proc.poll() is not None:
                    print(open(log_path).read())
                    return 1
                time.sleep(0.02)

            def dig(server, name):
                r = h.run(app, ["dig", "+short", "+time=2", "+tries=2", "@" + server, name],
                          capture_output=True, text=True, check=False, timeout=30 * SLACK)
                return r.stdout.strip()

            fake = dig("10.201.0.2", "web.test")
            f.check(fake.startswith("198.18.") or fake.startswith("198.19."),
                    f"the engine hands out a fake address for web.test ({fake!r})")
            elsewhere = dig(ELSEWHERE_DNS, "web.test")
            f.check(elsewhere == fake, f"port 53 of any address is the engine's DNS ({elsewhere!r})")

            for repeat in (1, 4096):
                r = h.run(app, ["/usr/bin/python3", "-c", HALF_CLOSE_CLIENT, fake, "9100", str(repeat)],
                          capture_output=True, text=True, check=False, timeout=60 * SLACK)
                want = hashlib.sha256(bytes(range(256)) * repeat).hexdigest()
                f.check(r.stdout.strip() == want,
                        f"{256 * repeat} bytes to the fake address reach the server, which answers after the "
                        f"half-close ({r.stdout.strip()[:16]!r} {r.stderr.strip()[-200:]!r})")

            text = open(log_path).read()
            f.check("через direct" in text and "web.test:9100" in text,
                    "the flow names the target by its name and goes direct")
            f.check("приложение закончило" in text and "нода закончила" in text,
                    "both halves of the flow ended on their own")

            proc.terminate()
        if f.items:
            print(open(log_path).read())
    print(f"{len(f.items)} failed" if f.items else "all passed")
    return 1 if f.items else 0


if __name__ == "__main__":
    sys.exit(main())
