#!/usr/bin/python3
"""kuvoengine with a naive outbound, end to end in the namespaces of tunnel_netns.py: the
outside namespace also holds the node (nghttpx -s in front of tests/fixtures/naive_node.py)
at node.kuvo.test:443 and a bulk web server. The tunnel's DNS hands out fake addresses
for kuvo.test names, so the node is asked for targets by name.

Checked: the keeper's two connections at start; 64 MiB down and up with their sha256; the
node's refusals reaching the service (407 → restriction 9, a later 200 → 0); a target on
the node's block list (the flow reset, the name answered NXDOMAIN, its fake address reset
without a new CONNECT); a reload warming two fresh connections while the old ones go.

usage: naive_netns.py KUVOENGINE
Needs root (namespaces); skipped without it.
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
from naive_node_setup import print_front_log, serve_node  # noqa: E402
from netns_run import run_in_namespaces  # noqa: E402
from payload import make_file, sha256_file  # noqa: E402
from tls_certs import make_set  # noqa: E402
from tunnel_netns import NODE, OUT, TUN_ADDR, TUN_DNS, WEB  # noqa: E402
from tunnel_netns import Test as TunnelTest  # noqa: E402

BULK_PORT = 8080
BULK_SIZE = 64 << 20
SET_UP = "naive: соединение поднято"

# GET serves a folder; PUT and POST answer with the sha256 of the body.
BULK_SERVER = os.path.join(HERE, "..", "fixtures", "hash_web_server.py")


def naive_document():
    return {
        "log": {"level": "debug"},
        "dns": {"servers": [{"type": "local", "tag": "system"},
                            {"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15"}],
                "rules": [{"domain_suffix": ["kuvo.test"], "server": "fake"}],
                "final": "system"},
        "inbounds": [{"type": "tun", "tag": "tun-in", "address": [f"{TUN_ADDR}/30"], "auto_route": True}],
        "outbounds": [{"type": "naive", "tag": "proxy", "server": "node.kuvo.test", "server_port": 443,
                       "username": "kuvo", "password": "secret",
                       "tls": {"enabled": True, "server_name": "node.kuvo.test", "insecure": True}},
                      {"type": "direct", "tag": "direct"}],
        "route": {"final": "proxy"},
    }


class NaiveTest(TunnelTest):
    def setup(self):
        super().setup()
        h, work = self.h, self.work
        # The node reaches targets by name through the outside dnsmasq.
        self.node = serve_node(h, self.out, work, NODE, OUT, make_set(work)["good"])
        self.heads_path = self.node.heads_path
        os.makedirs(f"{work}/bulk")
        make_file(f"{work}/bulk/down.bin", BULK_SIZE, 1)
        make_file(f"{work}/up.bin", BULK_SIZE, 2)
        h.start(self.out, ["/usr/bin/python3", BULK_SERVER, WEB, str(BULK_PORT), f"{work}/bulk"])
        h.wait_port(self.out, BULK_PORT)

    def teardown(self):
        print_front_log(self.failures, self.node.front_log)

    def scenario(self, doc):
        self.node.scenario(doc)

    def heads(self):
        return self.node.heads()

    def node_connections(self):
        """TLS connections the node holds from the engine."""
        out = self.h.run(self.out, ["ss", "-Htn", "state", "established", "( sport = :443 )"],
                         capture_output=True, text=True).stdout
        return sorted(line.split()[-1] for line in out.splitlines() if line.strip())

    def app_curl(self, *args, timeout=120):
        return self.h.run(self.app, ["curl", "-4", "-sS", "--max-time", str(timeout), *args],
                          capture_output=True, text=True, check=False)

    def dig(self, name):
        return self.h.run(self.app, ["dig", "+time=2", "+tries=1", f"@{TUN_DNS}", name, "A"],
                          capture_output=True, text=True, check=False).stdout

    def restriction_line(self, engine, code):
        expected = json.dumps({"code": code, "kind": "restriction", "ok": True}, separators=(",", ":"))
        got = engine.line(timeout=20)
        self.check(got == expected, f"restriction line {got!r}, expected {expected!r}")

    def run_naive(self):
        engine = self.start(self.write_config("naive", naive_document()))
        if not engine.started(self.check, timeout=30):
            return
        # The keeper warms both slots without any flow.
        self.check(self.wait_for(lambda: engine.log().count(SET_UP) == 2 and len(self.node_connections()) == 2),
                   f"keeper connections: {self.node_connections()}; log:\n{engine.log()}")
        self.check(self.heads() == [], f"CONNECT before any flow: {self.heads()}")

        self.bulk(engine)
        self.refusals(engine)
        self.blocked(engine)
        self.reload(engine)
        self.check(engine.close(timeout=20) == 0, "exit code after end of input")

    def bulk(self, engine):
        url = f"http://web.kuvo.test:{BULK_PORT}"
        got = self.app_curl("-o", f"{self.work}/down.got", f"{url}/down.bin")
        self.check(got.returncode == 0, f"download: {got.returncode} {got.stderr}; log:\n{engine.log()[-3000:]}")
        if got.returncode == 0:
            self.check(sha256_file(f"{self.work}/down.got") == sha256_file(f"{self.work}/bulk/down.bin"),
                       "downloaded bytes differ")
        got = self.app_curl("-H", "Expect:", "-T", f"{self.work}/up.bin", f"{url}/up")
        self.check(got.returncode == 0 and got.stdout == sha256_file(f"{self.work}/up.bin"),
                   f"upload: {got.returncode} {got.stdout!r} {got.stderr}")
        heads = self.heads()
        targets = [h["target"] for h in heads]
        self.check(targets == [f"web.kuvo.test:{BULK_PORT}"] * 2, f"CONNECT targets: {targets}")
        names = [n for n, _ in heads[0]["headers"]] if heads else []
        auth = [v for n, v in heads[0]["headers"] if n == "proxy-authorization"] if heads else []
        self.check(auth == ["Basic a3V2bzpzZWNyZXQ="], f"credentials: {auth}")
        self.check("padding" in names, f"CONNECT headers: {names}")
        self.check(len(self.node_connections()) == 2,
                   f"flows opened connections: {self.node_connections()}; log:\n{engine.log()[-3000:]}")

    def refusals(self, engine):
        url = f"http://web.kuvo.test:{BULK_PORT}/"
        self.scenario({"status": 407})
        got = self.app_curl(url, timeout=15)
        self.check(got.returncode != 0, f"curl through a 407: {got.returncode}")
        self.restriction_line(engine, 9)
        self.check(self.wait_for(lambda: "нода: причина отказа 9" in engine.log()), "no log line for code 9")
        self.scenario({"status": 200})
        got = self.app_curl(url, timeout=15)
        self.check(got.returncode == 0, f"curl after the 407: {got.returncode} {got.stderr}")
        self.restriction_line(engine, 0)

    def blocked(self, engine):
        name = "blocked.kuvo.test"
        answer = self.dig(name)
        fake = [line.split()[-1] for line in answer.splitlines()
                if line.startswith(name) and "\tA\t" in line.replace(" ", "\t")]
        if not self.check(len(fake) == 1 and fake[0].startswith("198.1"), f"fake address: {answer}"):
            return
        self.scenario({"status": 403, "headers": [["kuvo-blocked", "1"]]})
        got = self.app_curl(f"http://{name}:{BULK_PORT}/", timeout=15)
        # The reset may come before the handshake is complete (refused, 7) or after (56).
        reset = ((got.returncode == 56 and "reset" in got.stderr.lower())
                 or (got.returncode == 7 and "couldn't connect" in got.stderr.lower()))
        self.check(reset, f"curl to a blocked name: {got.returncode} {got.stderr}")
        heads = self.heads()
        asked = len(heads)
        self.check(heads[-1:] and heads[-1]["target"] == f"{name}:{BULK_PORT}", f"last CONNECT: {heads[-1:]}")
        self.scenario({"status": 200})

        answer = self.dig(name)
        self.check("status: NXDOMAIN" in answer, f"lookup of a blocked name: {answer}")
        # Straight to the fake address: refused here, the node is not asked again.
        # The reset may come before or after the handshake.
        code = ("import socket, sys\n"
                "try:\n"
                "    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)\n"
                "    s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
                "    print('data' if s.recv(100) else 'end')\n"
                "except ConnectionResetError:\n"
                "    print('reset')\n")
        got = self.h.run(self.app, ["/usr/bin/python3", "-c", code, fake[0], str(BULK_PORT)],
                         capture_output=True, text=True, check=False)
        self.check(got.stdout.strip() == "reset", f"fake address of a blocked name: {got.stdout} {got.stderr}")
        time.sleep(0.5)
        self.check(len(self.heads()) == asked, f"a CONNECT after the block: {self.heads()[asked:]}")

    def reload(self, engine):
        before = self.node_connections()
        count = engine.log().count(SET_UP)
        engine.send(json.dumps({"cmd": "reload", "config": self.write_config("naive2", naive_document())}))
        self.check(engine.line(timeout=30) == '{"ok":true}', f"reload; log:\n{engine.log()[-3000:]}")
        self.check(self.wait_for(lambda: engine.log().count(SET_UP) == count + 2),
                   f"reload warmed {engine.log().count(SET_UP) - count} connections")
        # The old client's keeper stopped with its run, so nothing holds its connections.
        fresh = lambda: (len(self.node_connections()) == 2 and  # noqa: E731
                         not set(self.node_connections()) & set(before))
        self.check(self.wait_for(fresh, timeout=15),
                   f"connections before {before}, after {self.node_connections()}")
        time.sleep(2)
        self.check(engine.log().count(SET_UP) == count + 2, "more set-ups than the new keeper's two")
        got = self.app_curl(f"http://web.kuvo.test:{BULK_PORT}/", timeout=15)
        self.check(got.returncode == 0, f"curl after the reload: {got.stderr}")


def main():
    return run_in_namespaces("kuvo-naive-", lambda h, work: NaiveTest(h, work, os.path.abspath(sys.argv[1])),
                             NaiveTest.run_naive)


if __name__ == "__main__":
    sys.exit(main())
