#!/usr/bin/python3
"""Our endpoint against Caddy (HTTP/3 on a stack unrelated to ours) over real UDP, client
and server in two namespaces joined by a veth: the handshake agrees on ALPN h3, Caddy's
control stream opens with 0x00 and its SETTINGS, our close with code 0 is clean, and a
second connection left alone ends by its idle timeout; then a GET of a 160 MiB file from
Caddy's file server arrives whole (bytes and sha256) across at least one key update that
Caddy's stack started. Caddy logs no error meanwhile.

usage: udp_caddy_netns.py QUIC_UDP_CLIENT
Needs root (namespaces); skipped without it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from udp_world import SERVER_ADDR, UdpWorld, main, quic_peers  # noqa: E402

import payload  # noqa: E402  (tests/lib, on the path udp_world set)

PORT = 4435
IDLE_MS = 1000
# The client asks for /SIZE: the served file is named by its size. Caddy's stack updates
# its keys on its own only after 100000 packets under one key (about 130 MiB of body at
# its packet size; nothing in Caddy's settings lowers that), so the file goes past it.
SIZE = 160 << 20


class CaddyTest(UdpWorld):
    def run_all(self):
        root = os.path.join(self.work, "www")
        os.makedirs(root)
        served = os.path.join(root, str(SIZE))
        payload.make_file(served, SIZE, seed=46)
        quic_peers.start_caddy(self.h, self.server_ns, SERVER_ADDR, PORT, self.cert, self.key, self.work, root=root)

        code, found = self.client("h3", PORT, IDLE_MS)
        self.check(code == 0, f"h3 connection's life (exit {code})")
        self.check(found.get("alpn") == "h3", f"ALPN {found.get('alpn')}")
        self.check(found.get("control_first_byte") == "0", f"control stream type {found.get('control_first_byte')}")
        self.check(found.get("control_first_frame") == "4", f"first control frame {found.get('control_first_frame')}")
        self.check(found.get("alive_until_close") == "true", "Caddy did not close first")
        self.check((found.get("close_kind"), found.get("close_code"), found.get("close_by_peer"))
                   == ("application", "0", "false"), "our close: application code 0, ours")
        self.check(found.get("idle_close_kind") == "idle", f"second connection ends {found.get('idle_close_kind')}")

        code, found = self.client("get", PORT, SIZE)
        self.check(code == 0, f"GET /{SIZE} (exit {code})")
        self.check(found.get("status") == "200", f"status {found.get('status')}")
        self.check(found.get("body_bytes") == str(SIZE), f"body of {found.get('body_bytes')} bytes")
        self.check(found.get("body_sha256") == payload.sha256_file(served), "body's sha256 equals the file's")
        self.check(int(found.get("key_updates", "0")) >= 1, f"key updates {found.get('key_updates')}, none followed")

        with open(os.path.join(self.work, "caddy.log")) as f:
            errors = [line for line in f if '"level":"error"' in line]
        self.check(not errors, f"Caddy logged no error: {errors[:3]}")


if __name__ == "__main__":
    sys.exit(main(__doc__, "kuvo-quic-udp-caddy-", CaddyTest, 1))
