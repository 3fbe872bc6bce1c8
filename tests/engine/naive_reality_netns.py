#!/usr/bin/python3
"""kuvoengine with a naive outbound behind the REALITY-style TLS client, end to end in the
namespaces of naive_netns.py: node2.kuvo.test:443 leads (socat) to the splice front of
tests/fixtures/reality_splice.py, which hands a connection whose session id opens with
the node key to nghttpx in front of the node fixture, and any other to an openssl
s_server standing in for the imitated site. With the right key curl works through the
node (whose certificate is taken by its pin alone); with a wrong one flows fail and the
engine says why.

usage: naive_reality_netns.py KUVOENGINE SETTINGS_JSON
Needs root (namespaces); skipped without it.
"""
import base64
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
from naive_netns import NaiveTest, naive_document  # noqa: E402
from naive_node_setup import BACKEND, start_node_front  # noqa: E402
from netns_run import run_in_namespaces  # noqa: E402
from tls_certs import make_set, public_key_pin  # noqa: E402
from tunnel_netns import NODE2  # noqa: E402

SPLICE = os.path.join(HERE, "..", "fixtures", "reality_splice.py")
NODE_KEY = bytes.fromhex("7f" * 16 + "01" * 16)
NODE_PORT, SITE_PORT, SPLICE_PORT = 8444, 8445, 8446
WRONG_PIN = "reality: отпечаток ноды не тот — "


def reality_document(key, pin):
    doc = naive_document()
    proxy = doc["outbounds"][0]
    proxy["server"] = "node2.kuvo.test"
    proxy["tls"] = {"enabled": True, "server_name": "www.example.com",
                    "reality": {"key": base64.b64encode(key).decode(), "pin": base64.b64encode(pin).decode()}}
    return doc


class RealityTest(NaiveTest):
    def __init__(self, h, work, engine, settings):
        super().__init__(h, work, engine)
        self.settings = settings

    def setup(self):
        super().setup()
        h, work = self.h, self.work
        h.run(self.out, ["ip", "addr", "add", f"{NODE2}/32", "dev", "lo"])
        os.makedirs(f"{work}/reality")
        certs = make_set(f"{work}/reality")
        node_cert, node_key = certs["selfsigned"]
        self.pin = bytes.fromhex(public_key_pin(node_cert))
        start_node_front(h, self.out, f"127.0.0.1,{NODE_PORT}", BACKEND, f"{work}/nghttpx-reality.log",
                         tls=(node_cert, node_key))
        site_cert, site_key = certs["good"]
        h.start(self.out, ["openssl", "s_server", "-quiet", "-accept", f"127.0.0.1:{SITE_PORT}", "-cert",
                           str(site_cert), "-key", str(site_key), "-www"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.splice_log = f"{work}/splice.jsonl"
        h.start(self.out, ["/usr/bin/python3", SPLICE, "--settings", self.settings, "--listen", str(SPLICE_PORT),
                           "--key", NODE_KEY.hex(), "--node", str(NODE_PORT), "--site", str(SITE_PORT),
                           "--log", self.splice_log], stderr=subprocess.DEVNULL)
        h.start(self.out, ["socat", f"TCP-LISTEN:443,bind={NODE2},fork,reuseaddr", f"TCP:127.0.0.1:{SPLICE_PORT}"],
                stderr=subprocess.DEVNULL)
        for p in (NODE_PORT, SITE_PORT, SPLICE_PORT):
            h.wait_port(self.out, p)

    def splices(self):
        try:
            with open(self.splice_log) as f:
                return [json.loads(line)["to"] for line in f]
        except FileNotFoundError:
            return []

    def run_reality(self):
        engine = self.start(self.write_config("reality", reality_document(NODE_KEY, self.pin)))
        first = engine.line(timeout=30)
        if self.check(first == '{"ok":true}', f"first line {first!r}; log:\n{engine.log()}"):
            got = self.app_curl("http://web.kuvo.test:8000/", timeout=30)
            self.check(got.returncode == 0 and got.stdout == "kuvo page\n",
                       f"curl through the REALITY node: {got.returncode} {got.stdout!r} {got.stderr}; "
                       f"log:\n{engine.log()[-3000:]}")
            self.check(self.heads()[-1:] and self.heads()[-1]["target"] == "web.kuvo.test:8000",
                       f"node's CONNECT: {self.heads()[-1:]}")
            self.check(self.splices() and set(self.splices()) == {"node"}, f"spliced to: {self.splices()}")
        self.check(engine.close(timeout=20) == 0, "exit code after end of input")

        before = len(self.heads())
        open(self.splice_log, "w").close()
        engine = self.start(self.write_config("wrong", reality_document(bytes(32), self.pin)))
        first = engine.line(timeout=30)
        if self.check(first == '{"ok":true}', f"wrong key: first line {first!r}; log:\n{engine.log()}"):
            got = self.app_curl("http://web.kuvo.test:8000/", timeout=20)
            self.check(got.returncode != 0, f"curl with a wrong key: {got.returncode} {got.stdout!r}")
            self.check(self.wait_for(lambda: WRONG_PIN in engine.log()),
                       f"no «{WRONG_PIN}…» line; log:\n{engine.log()[-3000:]}")
            self.check(len(self.heads()) == before, f"a CONNECT with a wrong key: {self.heads()[before:]}")
            self.check(self.splices() and set(self.splices()) == {"site"}, f"spliced to: {self.splices()}")
        self.check(engine.close(timeout=20) == 0, "wrong key: exit code after end of input")


def main():
    return run_in_namespaces(
        "kuvo-naive-reality-",
        lambda h, work: RealityTest(h, work, os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])),
        RealityTest.run_reality)


if __name__ == "__main__":
    sys.exit(main())
