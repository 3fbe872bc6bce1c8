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

    def client(self, mode, port, count):
        """The client's exit code and its findings, name → value (as text)."""
        argv = [self.client_binary, mode, SERVER_ADDR, str(port), self.ca, str(count)]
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
