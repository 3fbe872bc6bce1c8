#!/usr/bin/python3
"""Our endpoint against gtlsserver (HTTP/3 on ngtcp2 and nghttp3) over real UDP, client
and server in two namespaces joined by a veth: GET /67108864 with a request whose QPACK
field section the client writes by hand, and every one of the 64 MiB of the body back;
then a gtlsserver that answers the first Initial with a Retry (-V), and GET /1048576
through it.

usage: udp_gtls_netns.py QUIC_UDP_CLIENT
Needs root (namespaces); skipped without it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from udp_world import SERVER_ADDR, UdpWorld, main, quic_peers  # noqa: E402

PORT = 4434
RETRY_PORT = 4435
SIZE = 64 << 20
RETRY_SIZE = 1 << 20


class GtlsTest(UdpWorld):
    def run_all(self):
        quic_peers.start_gtlsserver(self.h, self.server_ns, SERVER_ADDR, PORT, self.cert, self.key)
        code, found = self.client("get", PORT, SIZE)
        self.check(code == 0, f"GET /{SIZE} (exit {code})")
        self.check(found.get("status") == "200", f"status {found.get('status')}")
        self.check(found.get("body_bytes") == str(SIZE), f"body of {found.get('body_bytes')} bytes")
        quic_peers.start_gtlsserver(self.h, self.server_ns, SERVER_ADDR, RETRY_PORT, self.cert, self.key, "-V")
        code, found = self.client("get", RETRY_PORT, RETRY_SIZE)
        self.check(code == 0, f"GET /{RETRY_SIZE} after a Retry (exit {code})")
        self.check(found.get("status") == "200", f"status after a Retry {found.get('status')}")
        self.check(found.get("body_bytes") == str(RETRY_SIZE), f"body of {found.get('body_bytes')} bytes after a Retry")


if __name__ == "__main__":
    sys.exit(main(__doc__, "kuvo-quic-udp-gtls-", GtlsTest, 1))
