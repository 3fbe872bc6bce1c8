#!/usr/bin/python3
"""Our endpoint against quic-test-peer over real UDP, client and peer in two namespaces
joined by a veth: 64 MiB up and echoed back down on one stream with sha256 equal, then
200 connections one after another, each on its own socket, with no growth in the
client's open descriptors; then 64 MiB echoed through a peer that sends a Retry first
and updates its keys every 1000 packets. Then, with 5 % of the datagrams lost on each
side and each side sending at most 100 Mbit/s, 32 MiB each way with the default
controller and with the hysteria2 rate controller at 50 Mbit/s, sha256 equal.

usage: udp_peer_netns.py QUIC_UDP_CLIENT QUIC_TEST_PEER
Needs root (namespaces); skipped without it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from udp_world import SERVER_ADDR, UdpWorld, main, quic_peers  # noqa: E402

PORT = 4433
RETRY_KEYS_PORT = 4436
RETRY_KEYS_TRANSFER = 64 << 20
TRANSFER = 64 << 20
CONNECTIONS = 200
IMPAIRED_TRANSFER = 32 << 20
BRUTAL_RATE = 50_000_000 // 8  # bytes per second


class PeerTest(UdpWorld):
    def __init__(self, h, work, client_binary, peer_binary):
        super().__init__(h, work, client_binary)
        self.peer_binary = peer_binary

    def run_all(self):
        quic_peers.start_quic_test_peer(self.h, self.server_ns, self.peer_binary, SERVER_ADDR, PORT, self.cert,
                                        self.key, "--app", "echo")
        code, found = self.client("echo", PORT, TRANSFER)
        self.check(code == 0, f"64 MiB echoed (exit {code})")
        self.check(found.get("received_bytes") == str(TRANSFER), f"all bytes back: {found.get('received_bytes')}")
        self.check(found.get("sent_sha256") and found.get("sent_sha256") == found.get("received_sha256"),
                   "sha256 of what went up equals that of what came down")
        code, found = self.client("churn", PORT, CONNECTIONS)
        self.check(code == 0, f"{CONNECTIONS} connections one after another (exit {code})")
        self.check(found.get("connections") == str(CONNECTIONS), f"connections made: {found.get('connections')}")
        self.check(found.get("fds_after") is not None and found.get("fds_after") == found.get("fds_before"),
                   f"descriptors before {found.get('fds_before')}, after {found.get('fds_after')}")
        log = os.path.join(self.work, "retry-keys-peer.log")
        quic_peers.start_quic_test_peer(self.h, self.server_ns, self.peer_binary, SERVER_ADDR, RETRY_KEYS_PORT,
                                        self.cert, self.key, "--app", "echo", "--retry", "once",
                                        "--key-update-every", "1000", log=log)
        code, found = self.client("echo", RETRY_KEYS_PORT, RETRY_KEYS_TRANSFER)
        self.check(code == 0, f"64 MiB echoed after a Retry and through key updates (exit {code})")
        self.check(found.get("sent_sha256") and found.get("sent_sha256") == found.get("received_sha256"),
                   "sha256 equal after a Retry and through key updates")
        with open(log) as f:
            events = f.read()
        self.check('"retry_sent"' in events, "the peer sent a Retry")
        self.check(events.count('"key_update_started"') >= 5,
                   f"the peer updated its keys {events.count(chr(34) + 'key_update_started' + chr(34))} times")

        self.impair(5, "100mbit")
        for name, extra in (("the default controller", ()), ("the rate controller", (BRUTAL_RATE,))):
            code, found = self.client("echo", PORT, IMPAIRED_TRANSFER, *extra)
            self.check(code == 0, f"32 MiB each way through 5 % loss with {name} (exit {code})")
            self.check(found.get("received_bytes") == str(IMPAIRED_TRANSFER),
                       f"{name}: all bytes back: {found.get('received_bytes')}")
            self.check(found.get("sent_sha256") and found.get("sent_sha256") == found.get("received_sha256"),
                       f"{name}: sha256 of what went up equals that of what came down")
        self.check(self.dropped() > 1000, f"the impairment dropped datagrams: {self.dropped()}")


if __name__ == "__main__":
    sys.exit(main(__doc__, "kuvo-quic-udp-peer-", PeerTest, 2))
