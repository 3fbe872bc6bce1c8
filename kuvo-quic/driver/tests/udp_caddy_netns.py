#!/usr/bin/python3
"""Our endpoint against Caddy (HTTP/3 on a stack unrelated to ours) over real UDP, client
and server in two namespaces joined by a veth: the handshake agrees on ALPN h3, Caddy's
control stream opens with 0x00 and its SETTINGS, our close with code 0 is clean, and a
second connection left alone ends by its idle timeout; Caddy logs no error meanwhile.

usage: udp_caddy_netns.py QUIC_UDP_CLIENT
Needs root (namespaces); skipped without it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from udp_world import SERVER_ADDR, UdpWorld, main, quic_peers  # noqa: E402

PORT = 4435
IDLE_MS = 1000


class CaddyTest(UdpWorld):
    def run_all(self):
        quic_peers.start_caddy(self.h, self.server_ns, SERVER_ADDR, PORT, self.cert, self.key, self.work)
        code, found = self.client("h3", PORT, IDLE_MS)
        self.check(code == 0, f"h3 connection's life (exit {code})")
        self.check(found.get("alpn") == "h3", f"ALPN {found.get('alpn')}")
        self.check(found.get("control_first_byte") == "0", f"control stream type {found.get('control_first_byte')}")
        self.check(found.get("control_first_frame") == "4", f"first control frame {found.get('control_first_frame')}")
        self.check(found.get("alive_until_close") == "true", "Caddy did not close first")
        self.check((found.get("close_kind"), found.get("close_code"), found.get("close_by_peer"))
                   == ("application", "0", "false"), "our close: application code 0, ours")
        self.check(found.get("idle_close_kind") == "idle", f"second connection ends {found.get('idle_close_kind')}")
        with open(os.path.join(self.work, "caddy.log")) as f:
            errors = [line for line in f if '"level":"error"' in line]
        self.check(not errors, f"Caddy logged no error: {errors[:3]}")


if __name__ == "__main__":
    sys.exit(main(__doc__, "kuvo-quic-udp-caddy-", CaddyTest, 1))
