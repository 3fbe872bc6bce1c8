#!/usr/bin/python3
"""The REALITY-style client through a splice front (tests/fixtures/reality_splice.py)
that serves a "node" s_server when the session id opens with the node key and a "site"
s_server otherwise.

usage: reality_test.py TOOL SETTINGS_JSON [unittest args]
"""
import contextlib
import json
import os
import pathlib
import select
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "fixtures"))
import tls_certs  # noqa: E402
import tls_peers  # noqa: E402

TOOL = None
SETTINGS = None
NODE_KEY = "7f" * 16 + "01" * 16
WRONG_PIN = "reality: отпечаток ноды не тот — ответил не она, а сайт, под который она маскируется (не тот ключ или сбиты часы)"


class RealityTest(tls_certs.CertsTestCase):
    @contextlib.contextmanager
    def front(self, node_cert, node_flags=()):
        node, site, listen = (tls_peers.free_port() for _ in range(3))
        # A folder of its own per front: a free port can come round again, and a log named
        # after it would then hold an earlier front's entries.
        log = pathlib.Path(tempfile.mkdtemp(dir=self.dir.name)) / "splice.log"
        argv = ["/usr/bin/python3", str(HERE.parent / "fixtures" / "reality_splice.py"), "--settings", SETTINGS,
                "--listen", str(listen), "--key", NODE_KEY, "--node", str(node), "--site", str(site), "--log", str(log)]
        with tls_peers.s_server(*self.certs[node_cert], node, *node_flags), \
                tls_peers.s_server(*self.certs["good"], site), \
                tls_peers.running(argv, listen):
            yield listen, log

    def connect(self, port, *flags, timeout=120):  # generous: the sanitized build is slow
        out = subprocess.run([TOOL, "--port", str(port), "--name", "www.example.com", *flags], capture_output=True,
                             text=True, timeout=timeout, check=True)
        return [json.loads(line) for line in out.stdout.splitlines()]

    @staticmethod
    def entries(log):
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    def reality_flags(self, node_cert, key=NODE_KEY):
        return ["--reality-key", key, "--pin", tls_certs.public_key_pin(self.certs[node_cert][0])]

    def test_node_certificate_is_taken_by_its_key_alone(self):
        for cert in ("selfsigned", "expired", "wrongname"):
            with self.subTest(cert=cert), self.front(cert) as (port, log):
                result = self.connect(port, *self.reality_flags(cert))[0]
                self.assertTrue(result.get("ok"), result)
                [entry] = self.entries(log)
                self.assertEqual(entry["to"], "node")
                self.assertTrue(entry["magic_ok"])
                self.assertLessEqual(abs(entry["clock_delta"]), 2)

    def test_wrong_key_meets_the_site(self):
        with self.front("selfsigned") as (port, log):
            result = self.connect(port, *self.reality_flags("selfsigned", key="00" * 32))[0]
            self.assertEqual(result.get("error"), WRONG_PIN)
            self.assertEqual([e["opened"] for e in self.entries(log)], [False])

    def test_the_whole_pin_is_compared(self):
        # The node's key opens the session either way; only the pin tells the node apart.
        right = tls_certs.public_key_pin(self.certs["selfsigned"][0])
        last = int(right[-2:], 16) ^ 0x01
        cases = [
            ("right pin", right, None),
            ("first byte changed", f"{int(right[:2], 16) ^ 0x01:02x}" + right[2:], WRONG_PIN),
            ("last byte changed", right[:-2] + f"{last:02x}", WRONG_PIN),
        ]
        for name, pin, error in cases:
            with self.subTest(name), self.front("selfsigned") as (port, log):
                result = self.connect(port, "--reality-key", NODE_KEY, "--pin", pin)[0]
                if error is None:
                    self.assertTrue(result.get("ok"), result)
                else:
                    self.assertEqual(result.get("error"), error, result)
                self.assertEqual([e["to"] for e in self.entries(log)], ["node"])

    def test_each_connection_sends_a_new_id(self):
        with self.front("selfsigned") as (port, log):
            results = self.connect(port, *self.reality_flags("selfsigned"), "--connects", "2")
            self.assertEqual([r.get("ok") for r in results], [True, True], results)
            ids = [e["session_id"] for e in self.entries(log)]
            self.assertEqual(len(set(ids)), 2)
            self.assertEqual({e["to"] for e in self.entries(log)}, {"node"})

    def test_resumption_keeps_the_proof(self):
        # A session the node identifies by its id would be offered with that old id,
        # unsealed: such sessions are never offered; ticket sessions are, with a new id.
        cases = [
            (["-tls1_2", "-no_ticket"], [False, False]),
            (["-tls1_2"], [False, True]),
            ([], [False, True]),
        ]
        for node_flags, resumed in cases:
            with self.subTest(node_flags=node_flags), self.front("selfsigned", node_flags) as (port, log):
                results = self.connect(port, *self.reality_flags("selfsigned"), "--resumption", "--connects", "2",
                                       "--send", "GET / HTTP/1.0\r\n\r\n")
                self.assertEqual([r.get("resumed") for r in results], resumed, results)
                self.assertEqual([e["to"] for e in self.entries(log)], ["node", "node"])

    def test_plain_connection_id_does_not_open(self):
        with self.front("selfsigned") as (port, log):
            result = self.connect(port, "--insecure")[0]
            self.assertTrue(result.get("ok"), result)
            [entry] = self.entries(log)
            self.assertFalse(entry["opened"])
            self.assertEqual(len(entry["session_id"]), 64)

    def test_a_reset_client_frees_the_peer_behind_the_front(self):
        # A client that closes with bytes unread (the server's tickets, say) resets its
        # connection; the peer behind the front serves one connection at a time, so its
        # side must end too or the next connection waits forever.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with self.front("selfsigned") as (port, log):
            raw = socket.create_connection(("127.0.0.1", port), timeout=10)
            with context.wrap_socket(raw, server_hostname="www.example.com") as first:
                # The site's session tickets, sent once it has our Finished, stay unread.
                self.assertTrue(select.select([first], [], [], 10)[0])
                first.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            result = self.connect(port, "--insecure", timeout=30)[0]
            self.assertTrue(result.get("ok"), result)
            self.assertEqual([e["to"] for e in self.entries(log)], ["site", "site"])

    def test_missing_hook_is_caught_before_anything_is_sent(self):
        with self.front("selfsigned") as (port, log):
            result = self.connect(port, *self.reality_flags("selfsigned"), "--disarm-hook")[0]
            self.assertTrue(result.get("error", "").startswith("reality: "), result)
            self.assertNotEqual(result["error"], WRONG_PIN)
            self.assertEqual(self.entries(log), [])


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    SETTINGS = sys.argv.pop(1)
    tls_peers.require_programs(TOOL)
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    unittest.main()
