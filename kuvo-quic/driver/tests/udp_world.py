"""The world of the endpoint's real-UDP tests: a client namespace and a server namespace
joined by a veth, tls_certs' set in the scratch folder, and quic-udp-client run in the
client namespace with its "name value" lines parsed.

    class Test(UdpWorld):
        def run_all(self):
            code, found = self.client("echo", PORT, 1000)
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
import quic_peers  # noqa: E402
from netns_run import Checks, run_in_namespaces  # noqa: E402

CLIENT_ADDR, SERVER_ADDR = "10.77.44.1", "10.77.44.2"
# One client run at most; its own bound is shorter.
CLIENT_TIMEOUT = 110


class UdpWorld(Checks):
    def __init__(self, h, work, client_binary):
        super().__init__(h, work)
        self.client_binary = client_binary

    def setup(self):
        self.client_ns = self.h.namespace("qclient")
        self.server_ns = self.h.namespace("qserver")
        self.h.veth(self.client_ns, f"{CLIENT_ADDR}/24", self.server_ns, f"{SERVER_ADDR}/24")
        self.certs = quic_peers.make_certs(self.work)
        self.cert, self.key = self.certs["good"]
        self.ca = self.certs["ca"][0]

    def impair(self, loss_percent, rate):
        """Each side drops `loss_percent` % of the UDP datagrams it receives (nftables) and
        sends at most `rate` (tc's token bucket, e.g. "100mbit")."""
        for ns, dev in ((self.client_ns, "veth0"), (self.server_ns, "veth1")):
            self.h.run(ns, ["nft", "add", "table", "inet", "t"])
            self.h.run(ns, ["nft", "add", "chain", "inet", "t", "in",
                            "{ type filter hook input priority 0 ; }"])
            self.h.run(ns, ["nft", "add", "rule", "inet", "t", "in", "meta", "l4proto", "udp", "numgen", "random",
                            "mod", "100", "<", str(loss_percent), "counter", "drop"])
            self.h.run(ns, ["tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", rate, "burst", "64kb",
                            "latency", "50ms"])

    def dropped(self):
        """Datagrams the impairment dropped so far, both sides together."""
        total = 0
        for ns in (self.client_ns, self.server_ns):
            out = self.h.run(ns, ["nft", "list", "chain", "inet", "t", "in"], capture_output=True, text=True).stdout
            for word, value in zip(out.split(), out.split()[1:]):
                if word == "packets":
                    total += int(value)
        return total

    def client(self, mode, port, count, *extra):
        """The client's exit code and its findings, name → value (as text)."""
        argv = [self.client_binary, mode, SERVER_ADDR, str(port), self.ca, str(count), *map(str, extra)]
        try:
            done = self.h.run(self.client_ns, argv, check=False, capture_output=True, text=True,
                              timeout=CLIENT_TIMEOUT)
        except subprocess.TimeoutExpired:
            return None, {}
        print(done.stdout, end="", flush=True)
        if done.stderr:
            print(done.stderr, end="", file=sys.stderr, flush=True)
        found = {}
        for line in done.stdout.splitlines():
            name, _, value = line.partition(" ")
            found[name] = value
        return done.returncode, found


def main(doc, prefix, make_test, nargs):
    """A script's main: `nargs` arguments after its name, the test made of them run."""
    if len(sys.argv) != nargs + 1:
        print(doc)
        return 2
    return run_in_namespaces(prefix, lambda h, work: make_test(h, work, *sys.argv[1:]), lambda t: t.run_all())
