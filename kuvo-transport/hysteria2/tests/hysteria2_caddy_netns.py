#!/usr/bin/python3
"""The hysteria2 authentication over real UDP against Caddy (HTTP/3 and QPACK on a stack
unrelated to ours), client and node in two namespaces joined by a veth. Caddy answers
POST /auth: with 233 and "hysteria-udp: true" the connection is up and carries UDP;
with 404 it is refused as the node's answer and the restriction becomes 9. Through a
Salamander relay in front of Caddy the same exchange works with the relay's password; a
wrong one leaves the node unanswered.

usage: hysteria2_caddy_netns.py HYSTERIA2_PROBE
Needs root (namespaces); skipped without it.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
import quic_peers  # noqa: E402
from netns_run import Checks, run_in_namespaces  # noqa: E402

CLIENT_ADDR, NODE_ADDR = "10.77.52.1", "10.77.52.2"
PORT = 4443
RELAY_PORT = 4444
OBFS_PASSWORD = "cry me a river"
RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "salamander_relay.py")
PROBE_TIMEOUT = 90

CADDYFILE = """{{
\tadmin off
\tauto_https off
\tstorage file_system {{
\t\troot {storage}
\t}}
}}

https://:{port} {{
\tbind {addr}
\ttls {cert} {key}
\t@auth {{
\t\tmethod POST
\t\tpath /auth
\t}}
\theader @auth hysteria-udp true
\trespond @auth {status}
\trespond "not here" 404
}}
"""


class CaddyAuth(Checks):
    def __init__(self, h, work, probe):
        super().__init__(h, work)
        self.probe = probe

    def setup(self):
        self.client_ns = self.h.namespace("h2client")
        self.node_ns = self.h.namespace("h2node")
        self.h.veth(self.client_ns, f"{CLIENT_ADDR}/24", self.node_ns, f"{NODE_ADDR}/24")
        self.cert, self.key = quic_peers.make_certs(self.work)["good"]

    def caddy(self, status):
        storage = os.path.join(self.work, f"caddy-{status}")
        os.makedirs(storage, exist_ok=True)
        config = os.path.join(self.work, f"Caddyfile-{status}")
        with open(config, "w") as f:
            f.write(CADDYFILE.format(storage=storage, port=PORT, addr=NODE_ADDR, cert=self.cert, key=self.key,
                                     status=status))
        env = dict(os.environ, HOME=storage, XDG_DATA_HOME=storage, XDG_CONFIG_HOME=storage)
        log = open(os.path.join(self.work, f"caddy-{status}.log"), "w")
        proc = self.h.start(self.node_ns, [quic_peers.CADDY, "run", "--config", config, "--adapter", "caddyfile"],
                            env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.h.wait_port(self.node_ns, PORT, proto="udp", timeout=quic_peers.START_TIMEOUT)
        return proc

    def run_probe(self, port=PORT, obfs=None):
        argv = [self.probe, NODE_ADDR, str(port), "localhost", "pw"] + ([obfs] if obfs else [])
        try:
            done = self.h.run(self.client_ns, argv, check=False, capture_output=True, text=True,
                              timeout=PROBE_TIMEOUT)
        except subprocess.TimeoutExpired:
            return None, {}, []
        print(done.stdout, end="", flush=True)
        if done.stderr:
            print(done.stderr, end="", file=sys.stderr, flush=True)
        found, logs = {}, []
        for line in done.stdout.splitlines():
            name, _, value = line.partition(" ")
            if name == "log":
                logs.append(value)
            else:
                found[name] = value
        return done.returncode, found, logs

    def run_all(self):
        caddy = self.caddy(233)
        code, found, logs = self.run_probe()
        self.check(code == 0, f"probe against 233 (exit {code})")
        self.check(found.get("connected") == "true" and found.get("udp") == "true", f"233: {found}")
        self.check("hysteria2: соединение поднято, UDP есть" in logs, f"233 log: {logs}")
        self.check(not any("pw" in line for line in logs), "the password stays out of the log")

        relay = self.h.start(self.node_ns, ["/usr/bin/python3", RELAY, NODE_ADDR, str(RELAY_PORT), NODE_ADDR,
                                            str(PORT), OBFS_PASSWORD], stdout=subprocess.DEVNULL)
        self.h.wait_port(self.node_ns, RELAY_PORT, proto="udp", timeout=quic_peers.START_TIMEOUT)
        code, found, logs = self.run_probe(RELAY_PORT, OBFS_PASSWORD)
        self.check(code == 0 and found.get("connected") == "true", f"through the relay: {found}")
        code, found, logs = self.run_probe(RELAY_PORT, "not the password")
        self.check(code == 0 and found.get("error") == "hysteria2: нода не ответила",
                   f"a wrong obfuscation password: {found}")
        quic_peers.stop(relay)
        quic_peers.stop(caddy)

        caddy = self.caddy(404)
        code, found, logs = self.run_probe()
        self.check(code == 0, f"probe against 404 (exit {code})")
        # Kind 3: a refusal by the server.
        self.check(found.get("error_kind") == "3" and found.get("error") == "hysteria2: нода ответила 404",
                   f"404: {found}")
        self.check(found.get("restriction") == "9", f"404 restriction: {found.get('restriction')}")
        quic_peers.stop(caddy)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run_in_namespaces("kuvo-hy2-caddy-", lambda h, work: CaddyAuth(h, work, sys.argv[1]),
                             lambda t: t.run_all())


if __name__ == "__main__":
    sys.exit(main())
