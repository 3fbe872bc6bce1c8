"""ping_nodes without an engine: the service probes each node directly. Run in network
and mount namespaces of the test's own (needs root): loopback peers, a veth pair with no
one behind its far end (a node there never answers), and a hosts file mounted over
/etc/hosts there.

Usage: probes_netns.py KUVOCORE
"""

import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
from kuvocore_driver import Service  # noqa: E402
from netns import not_root_exit_code  # noqa: E402
import tls_certs  # noqa: E402

BINARY = None
INSIDE = "--inside"
BLACKHOLE = "192.0.2.9"  # beyond the veth pair: asked for, never answered
ALERT = b"\x15\x03\x03\x00\x02\x02\x28"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Probes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kuvo-probes-")
        cls.certs = tls_certs.make_set(cls.folder)

    def serve_tls(self, names):
        """A TLS server that completes handshakes and notes each SNI."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert, key = self.certs["good"]
        context.load_cert_chain(cert, key)
        context.sni_callback = lambda sock, name, ctx: names.append(name)
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)

        def run():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                try:
                    with context.wrap_socket(conn, server_side=True):
                        pass
                except (OSError, ssl.SSLError):
                    pass
        threading.Thread(target=run, daemon=True).start()
        return listener.getsockname()[1]

    def serve_late_alert(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)

        def run():
            conn, _ = listener.accept()
            with conn:
                conn.recv(4096)
                # Half a second, while the check below asks for 300 ms: the probe stamps its
                # write once the call returns, which under load can come well after the
                # ClientHello was received here.
                time.sleep(0.5)
                conn.sendall(ALERT)
        threading.Thread(target=run, daemon=True).start()
        return listener.getsockname()[1]

    def test_direct_probes(self):
        names = []
        tls_port = self.serve_tls(names)
        alert_port = self.serve_late_alert()
        s_server_port = free_port()
        cert, key = self.certs["good"]
        s_server = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{s_server_port}", "-cert",
                                     str(cert), "-key", str(key), "-naccept", "1", "-quiet"],
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(s_server.stdin.close)
        self.addCleanup(s_server.wait)
        self.addCleanup(s_server.kill)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", s_server_port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        service = Service(BINARY)
        self.addCleanup(service.close)
        targets = [f"127.0.0.1:{s_server_port}", f"node.probe.example:{tls_port}/sni.example",
                   f"127.0.0.1:{alert_port}", f"127.0.0.1:{free_port()}", f"{BLACKHOLE}:443",
                   "nowhere.probe.example:443"]
        started = time.monotonic()
        ms = service.call("ping_nodes", {"targets": targets}, timeout=30)["result"]["ms"]
        elapsed = time.monotonic() - started
        self.assertEqual(len(ms), len(targets), ms)
        s_server_ms, sni_ms, alert_ms, refused_ms, blackhole_ms, unknown_ms = ms
        self.assertGreaterEqual(s_server_ms, 0)
        self.assertGreaterEqual(sni_ms, 0)
        self.assertIn("sni.example", names)
        self.assertGreaterEqual(alert_ms, 300)
        self.assertLess(alert_ms, 2000)
        self.assertGreaterEqual(refused_ms, 0)
        self.assertEqual(blackhole_ms, -1)
        self.assertGreaterEqual(elapsed, 1.9, "the blackholed node was given up before its 2 s")
        self.assertEqual(unknown_ms, -1)


def enter_namespaces():
    hosts = tempfile.NamedTemporaryFile("w", prefix="kuvo-probes-hosts-", delete=False)
    hosts.write("127.0.0.1 localhost\n127.0.0.1 node.probe.example\n")
    hosts.close()
    setup = (f'set -e; mount --bind {hosts.name} /etc/hosts; ip link set lo up; '
             f'ip link add v0 type veth peer name v1; ip link set v0 up; ip link set v1 up; '
             f'ip addr add 192.0.2.1/24 dev v0; exec "$@"')
    try:
        return subprocess.call(["unshare", "--net", "--mount", "/bin/sh", "-c", setup, "sh", sys.executable,
                                os.path.abspath(__file__), INSIDE, sys.argv[1]])
    finally:
        os.unlink(hosts.name)


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit(not_root_exit_code())
    if sys.argv[1] != INSIDE:
        sys.exit(enter_namespaces())
    BINARY = sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
