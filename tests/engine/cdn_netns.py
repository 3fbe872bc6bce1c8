#!/usr/bin/python3
"""The cdn channel end to end, in namespaces of the test's own: the test-only engine
(kuvoengine-testroot) with a naive outbound whose `cdn` names an edge in the outside
namespace. curl in the application namespace downloads and uploads 16 MiB through
kuvotun, the engine's naive connection on the cdn channel, the edge (nghttpx, TLS from
the test root), the cdn node (whose decrypted stream goes over TCP to) nghttpx -s with a
cleartext HTTP/2 frontend, the naive node and a web server: the sha256 sums match both
ways, and the node's log shows the engine's records in epoch 1. The production engine,
given the same document, trusts only its embedded roots and fails at the edge's TLS.

usage: cdn_netns.py KUVOENGINE_TESTROOT KUVOENGINE SETTINGS_JSON
Needs root (namespaces); skipped without it.
"""
import base64
import hashlib
import json
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, FIXTURES)
from naive_node_setup import start_naive_node, start_node_front  # noqa: E402
from netns_run import Checks, run_in_namespaces  # noqa: E402
from tunnel_netns import RESOLVECTL_EXTRA, STUB, Engine  # noqa: E402

OUT, APP = "10.79.0.1", "10.79.0.2"
EDGE = "10.79.8.8"
WEB = "10.79.9.1"
TUN_ADDR = "172.19.0.1"
SIZE = 16 << 20

# GET serves a folder; PUT and POST answer with the sha256 of the body.
WEB_SERVER = os.path.join(HERE, "..", "fixtures", "hash_web_server.py")


def document(node_key):
    key = base64.b64encode(node_key).decode().rstrip("=")
    return {
        "log": {"level": "debug"},
        "dns": {"servers": [{"type": "local", "tag": "system"}], "final": "system"},
        "inbounds": [{"type": "tun", "tag": "tun-in", "address": [f"{TUN_ADDR}/30"], "auto_route": True}],
        "outbounds": [
            {"type": "naive", "tag": "proxy", "server": "127.0.0.1", "server_port": 443,
             "username": "kuvo", "password": "test",
             "cdn": {"host": "edge.kuvo.test", "address": EDGE, "prefix": "/v/", "key": key}},
            {"type": "direct", "tag": "direct"},
        ],
        "route": {"final": "proxy"},
    }


class Test(Checks):
    def __init__(self, h, work, testroot_engine, engine, settings):
        super().__init__(h, work)
        self.testroot_engine, self.engine, self.settings = testroot_engine, engine, settings

    def setup(self):
        h, work = self.h, self.work
        self.out, self.app = h.namespace("out"), h.namespace("app")
        h.veth(self.app, f"{APP}/24", self.out, f"{OUT}/24")
        for address in (EDGE, WEB):
            h.run(self.out, ["ip", "addr", "add", f"{address}/32", "dev", "lo"])
        h.run(self.app, ["ip", "route", "add", "default", "via", OUT])
        h.resolver(self.app, [OUT])

        os.makedirs(f"{work}/www")
        self.big = f"{work}/www/big"
        with open(self.big, "wb") as f:
            f.write(os.urandom(SIZE))
        with open(self.big, "rb") as f:
            self.big_sha = hashlib.sha256(f.read()).hexdigest()
        h.start(self.out, ["/usr/bin/python3", WEB_SERVER, WEB, "8000", f"{work}/www"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        node = start_naive_node(h, self.out, work, "127.0.0.1:8081")
        start_node_front(h, self.out, "127.0.0.1,8443", node.listen, f"{work}/naive-proxy.log",
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in (8000, 8081, 8443):
            h.wait_port(self.out, port)
        self.node_log = f"{work}/node.log"
        self.edge = h.start(self.out, ["/usr/bin/python3", f"{FIXTURES}/cdn_edge.py", self.settings,
                                       "--name", "edge.kuvo.test", "--listen", f"{EDGE}:443",
                                       "--node-log", self.node_log, "--", "--forward", "127.0.0.1:8443"],
                            stdout=subprocess.PIPE, text=True)
        key_hex, _, edge_pid = self.edge.stdout.readline().split()
        self.node_key = bytes.fromhex(key_hex)
        self.edge_pid = int(edge_pid)

        os.makedirs(f"{work}/bin")
        saved = f"{work}/resolv.saved"
        with open(f"/etc/netns/{self.app}/resolv.conf") as src, open(saved, "w") as dst:
            dst.write(src.read())
        for name in ("resolvectl", "resolvconf", "pkill"):
            extra = RESOLVECTL_EXTRA.format(saved=saved) if name == "resolvectl" else ""
            with open(f"{work}/bin/{name}", "w") as f:
                f.write(STUB.format(name=name, calls=f"{work}/calls", extra=extra))
            os.chmod(f"{work}/bin/{name}", 0o755)
        self.config = f"{work}/cdn.json"
        with open(self.config, "w") as f:
            json.dump(document(self.node_key), f)

    def teardown(self):
        self.stop_edge()

    def stop_edge(self):
        # The edge's fixture then ends its node and itself; nothing stays behind in the
        # namespace.
        try:
            os.kill(self.edge_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.edge.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.edge.kill()

    def curl(self, *args, timeout=180):
        return self.h.run(self.app, ["curl", "-4", "-sS", "--max-time", str(timeout), *args],
                          capture_output=True, check=False)

    def run_through_the_channel(self):
        engine = Engine(self.h, self.app, self.work, self.testroot_engine, self.config)
        if not engine.started(self.check, timeout=30):
            return
        down = self.curl(f"http://{WEB}:8000/big")
        self.check(down.returncode == 0 and len(down.stdout) == SIZE
                   and hashlib.sha256(down.stdout).hexdigest() == self.big_sha,
                   f"download: curl {down.returncode} {down.stderr!r}, {len(down.stdout)} bytes; "
                   f"log:\n{engine.log()[-4000:]}")
        up = self.curl("--data-binary", f"@{self.big}", "-H", "content-type: application/octet-stream",
                       f"http://{WEB}:8000/up")
        self.check(up.returncode == 0 and up.stdout.decode() == self.big_sha,
                   f"upload: curl {up.returncode} {up.stderr!r} {up.stdout[:100]!r}; log:\n{engine.log()[-4000:]}")
        self.check(engine.close(timeout=30) == 0, "the engine did not end cleanly")
        with open(self.node_log) as f:
            self.check("epoch 1 in use" in f.read(), "the node never saw a record in epoch 1")

    def run_production_refuses_the_edge(self):
        engine = Engine(self.h, self.app, self.work, self.engine, self.config)
        if not engine.started(self.check, timeout=30):
            return
        got = self.curl(f"http://{WEB}:8000/up", "--data-binary", "x", timeout=20)
        self.check(got.returncode != 0, "the production engine reached the web server through the edge")
        self.check(self.wait_for(lambda: "TLS: рукопожатие не состоялось: " in engine.log(), timeout=20),
                   f"no TLS failure; log:\n{engine.log()}")
        engine.close(timeout=30)


def main():
    def run(t):
        t.run_through_the_channel()
        t.run_production_refuses_the_edge()

    return run_in_namespaces("kuvo-cdn-", lambda h, work: Test(h, work, *(os.path.abspath(a) for a in sys.argv[1:4])),
                             run)


if __name__ == "__main__":
    sys.exit(main())
