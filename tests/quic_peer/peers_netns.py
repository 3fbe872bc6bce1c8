#!/usr/bin/python3
"""The QUIC peers of the real-UDP tests start and stop inside namespaces: in a server
namespace joined to a client namespace by a veth, quic-test-peer, gtlsserver and Caddy
each bind their UDP port and end cleanly on SIGTERM.

usage: peers_netns.py QUIC_TEST_PEER
Needs root (namespaces); skipped without it.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import quic_peers  # noqa: E402
from netns_run import Checks, run_in_namespaces  # noqa: E402

CLIENT_ADDR, SERVER_ADDR = "10.77.43.1", "10.77.43.2"
PEER_PORT, GTLS_PORT, CADDY_PORT = 4433, 4434, 4435


class PeersTest(Checks):
    def __init__(self, h, work, binary):
        super().__init__(h, work)
        self.binary = binary

    def setup(self):
        self.client = self.h.namespace("qclient")
        self.server = self.h.namespace("qserver")
        self.h.veth(self.client, f"{CLIENT_ADDR}/24", self.server, f"{SERVER_ADDR}/24")
        self.certs = quic_peers.make_certs(self.work)

    def bound(self, port):
        out = self.h.run(self.server, ["ss", "-H", "-lun", f"sport = :{port}"], capture_output=True,
                         text=True).stdout
        return SERVER_ADDR in out or "*" in out or "[::]" in out

    def start_and_stop(self, name, start, port, clean_codes):
        try:
            proc = start()
        except (RuntimeError, TimeoutError) as e:
            self.check(False, f"{name} did not start: {e}")
            return
        self.check(self.bound(port), f"{name} binds UDP port {port}")
        try:
            code = quic_peers.stop(proc)
            self.check(code in clean_codes, f"{name} ends cleanly on SIGTERM (exit {code})")
        except TimeoutError as e:
            self.check(False, f"{name}: {e}")
        self.check(not self.bound(port), f"{name} let port {port} go")

    def run_all(self):
        cert, key = self.certs["good"]
        self.start_and_stop("quic-test-peer",
                            lambda: quic_peers.start_quic_test_peer(self.h, self.server, self.binary, SERVER_ADDR,
                                                                    PEER_PORT, cert, key),
                            PEER_PORT, {0})
        self.start_and_stop("gtlsserver",
                            lambda: quic_peers.start_gtlsserver(self.h, self.server, SERVER_ADDR, GTLS_PORT, cert,
                                                                key),
                            GTLS_PORT, {0, -15})
        self.start_and_stop("caddy",
                            lambda: quic_peers.start_caddy(self.h, self.server, SERVER_ADDR, CADDY_PORT, cert, key,
                                                           self.work),
                            CADDY_PORT, {0, 1, -15})


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run_in_namespaces("kuvo-quic-peers-", lambda h, work: PeersTest(h, work, sys.argv[1]),
                             lambda t: t.run_all())


if __name__ == "__main__":
    sys.exit(main())
