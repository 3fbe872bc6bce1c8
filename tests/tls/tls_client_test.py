#!/usr/bin/python3
"""The engine's TLS client against real peers on loopback: openssl s_server with
certificates from a fresh test CA, nghttpx for resumption, and tshark reading the
ClientHello the client sent.

usage: tls_client_test.py TOOL TEST_SERVER [unittest args]
"""
import contextlib
import json
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "fixtures"))
import tls_certs  # noqa: E402
import tls_peers  # noqa: E402

TOOL = None
TEST_SERVER = None
HANDSHAKE = "TLS: рукопожатие не состоялось: TLS handshake failed"
VERIFY = HANDSHAKE + ": cert verification failed - "
CLOCK_HINT = re.compile(r" — почти наверняка сбиты часы системы \(сейчас по ним \d{4}-\d\d-\d\d \d\d:\d\d UTC\)")


def connect(port, *flags):
    out = subprocess.run([TOOL, "--port", str(port), *flags], capture_output=True, text=True, timeout=30, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


class TlsClientTest(tls_certs.CertsTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = str(cls.certs["ca"][0])

    def run_against(self, cert_name, *flags, server_extra=()):
        port = tls_peers.free_port()
        with tls_peers.s_server(*self.certs[cert_name], port, *server_extra):
            return connect(port, *flags)[0]

    def test_verification(self):
        cases = [
            # certificate, client flags, expected start of the error (None: connects)
            ("good", ["--ca", self.ca], None),
            ("good", ["--ca", self.ca, "--name", "127.0.0.1"], None),
            ("wrongname", ["--ca", self.ca], VERIFY),
            ("foreign", ["--ca", self.ca], VERIFY),
            ("selfsigned", ["--ca", self.ca], VERIFY),
            ("selfsigned", ["--insecure"], None),
            ("good", [], VERIFY),  # the embedded roots do not know the test CA
        ]
        for cert, flags, error in cases:
            with self.subTest(cert=cert, flags=flags):
                result = self.run_against(cert, *flags)
                if error is None:
                    self.assertTrue(result.get("ok"), result)
                else:
                    self.assertTrue(result.get("error", "").startswith(error), result)
                    self.assertNotRegex(result["error"], CLOCK_HINT)

    def test_clock_hint_for_validity_period(self):
        for cert in ("expired", "notyet"):
            with self.subTest(cert=cert):
                result = self.run_against(cert, "--ca", self.ca)
                self.assertTrue(result.get("error", "").startswith(VERIFY), result)
                self.assertRegex(result["error"], CLOCK_HINT)

    def test_name_with_zero_byte_is_refused(self):
        port = tls_peers.free_port()
        with tls_peers.s_server(*self.certs["good"], port):
            result = connect(port, "--insecure", "--name-hex", "6100622e6578616d706c65")[0]
        self.assertTrue(result.get("error", "").startswith("TLS: SNI не принят: "), result)

    def test_alpn_and_application_data(self):
        result = self.run_against("good", "--ca", self.ca, "--send", "GET / HTTP/1.0\r\n\r\n",
                                  server_extra=("-alpn", "h2"))
        self.assertEqual(result.get("alpn"), "h2", result)
        self.assertTrue(result.get("reply", "").startswith("HTTP/1.0 200"), result)

    def against_nghttpx(self, *flags):
        port = tls_peers.free_port()
        cert, key = self.certs["good"]
        argv = ["nghttpx", f"--frontend=127.0.0.1,{port}", "--backend=127.0.0.1,9", "--workers=1",
                "--no-ocsp", "--log-level=ERROR", "--errorlog-file=/dev/null", str(key), str(cert)]
        with tls_peers.running(argv, port):
            return connect(port, "--ca", self.ca, *flags)

    def test_resumption(self):
        cases = [
            # with resumption each connect takes the ticket the one before it left
            (["--resumption", "--connects", "3"], [False, True, True]),
            (["--connects", "2"], [False, False]),
        ]
        for flags, resumed in cases:
            with self.subTest(flags=flags):
                results = self.against_nghttpx(*flags)
                self.assertTrue(all(r.get("ok") for r in results), results)
                self.assertEqual([r["resumed"] for r in results], resumed)


class BoringServerTest(tls_certs.CertsTestCase):
    """Certificate compression and ALPS against our BoringSSL test server."""

    def exchange(self, *server_flags, client_flags=()):
        port = tls_peers.free_port()
        cert, key = self.certs["good"]
        argv = [TEST_SERVER, "--port", str(port), "--cert", str(cert), "--key", str(key), *server_flags]
        server = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        try:
            tls_peers.wait_listening(port)
            server_line = server.stdout.readline()  # the readiness probe's aborted handshake
            client = connect(port, "--ca", str(self.certs["ca"][0]), "--alps", "h2", *client_flags)[0]
            server_line = server.stdout.readline()
            return client, json.loads(server_line)
        finally:
            server.kill()
            server.wait()
            server.stdout.close()

    def test_compressed_certificate(self):
        cases = [("ok", True), ("wrong-size", False)]
        for mode, accepted in cases:
            with self.subTest(mode=mode):
                client, _ = self.exchange("--compress", mode)
                if accepted:
                    self.assertTrue(client.get("ok"), client)
                else:
                    self.assertTrue(client.get("error", "").startswith(HANDSHAKE), client)

    def test_end_of_stream(self):
        # close_notify is an orderly end; a socket closed without it may have cut data short.
        cases = [("notify", "clean"), ("cut", "unexpected end of file")]
        for end, seen in cases:
            with self.subTest(end=end):
                client, _ = self.exchange("--end", end, client_flags=("--read-to-end",))
                self.assertEqual((client.get("received"), client.get("end")), ("hello", seen), client)

    def test_records_waiting_together_come_in_one_read(self):
        # Five records already in the socket: one read hands all of them over.
        client, _ = self.exchange("--end", "records", client_flags=("--read-to-end",))
        self.assertEqual((client.get("received"), client.get("reads"), client.get("end")),
                         ("hello", [5], "clean"), client)

    def test_server_sees_application_settings_for_h2(self):
        client, server = self.exchange("--alps", "h2")
        self.assertTrue(client.get("ok"), client)
        self.assertEqual(client["alpn"], "h2")
        self.assertEqual(server, {"handshake": True, "alps": True, "alpn": "h2"})


class ClientHelloTest(unittest.TestCase):
    """The first flight as tshark dissects it."""

    GREASE = re.compile(r"^0x([0-9a-f])a\1a$")

    @staticmethod
    def capture_hello(*flags):
        """Runs the client against a listener that keeps the first bytes and hangs up."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(30)  # a client that never connects must not hold the run
        port = listener.getsockname()[1]
        hello = bytearray()

        def serve():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                while len(hello) < 5 or len(hello) < 5 + int.from_bytes(hello[3:5], "big"):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    hello.extend(chunk)

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        try:
            connect(port, *flags)
        finally:
            # Wakes an accept still waiting for a client that failed before connecting.
            with contextlib.suppress(OSError):
                listener.shutdown(socket.SHUT_RDWR)
            thread.join(timeout=30)
            listener.close()
        return bytes(hello), port

    @staticmethod
    def dissect(hello, port):
        from scapy.all import IP, TCP, Ether, wrpcap  # noqa: PLC0415
        with tempfile.TemporaryDirectory() as tmp:
            pcap = pathlib.Path(tmp) / "hello.pcap"
            packet = Ether() / IP(src="127.0.0.1", dst="127.0.0.1") / TCP(sport=40000, dport=port, flags="PA", seq=1) / hello
            wrpcap(str(pcap), [packet])
            fields = ["tls.handshake.ciphersuite", "tls.handshake.extensions_supported_group",
                      "tls.handshake.sig_hash_alg", "tls.handshake.extensions_alpn_str", "tls.handshake.extension.type",
                      "tls.handshake.extensions_server_name"]
            argv = ["tshark", "-r", str(pcap), "-d", f"tcp.port=={port},tls", "-T", "fields", "-E", "separator=\t",
                    "-E", "aggregator=,"]
            for field in fields:
                argv += ["-e", field]
            out = subprocess.run(argv, capture_output=True, text=True, check=True, timeout=60).stdout
        values = out.rstrip("\n").split("\t")
        return {field.rsplit(".", 1)[1]: value.split(",") if value else [] for field, value in zip(fields, values)}

    def test_first_flight_shape(self):
        hello, port = self.capture_hello("--insecure", "--alps", "h2", "--name", "127.0.0.1")
        seen = self.dissect(hello, port)
        suites = [s.lower() for s in seen["ciphersuite"]]
        self.assertRegex(suites[0], self.GREASE)
        self.assertEqual(suites[1:], ["0x1301", "0x1302", "0x1303", "0xc02b", "0xc02f", "0xc02c", "0xc030", "0xcca9",
                                      "0xcca8", "0xc013", "0xc014", "0x009c", "0x009d", "0x002f", "0x0035"])
        groups = [g.lower() for g in seen["extensions_supported_group"]]
        self.assertRegex(groups[0], self.GREASE)
        self.assertEqual([int(g, 16) for g in groups[1:]], [29, 23, 24])
        self.assertEqual([s.lower() for s in seen["sig_hash_alg"]],
                         ["0x0904", "0x0905", "0x0906", "0x0403", "0x0804", "0x0401", "0x0503", "0x0805", "0x0501",
                          "0x0806", "0x0601"])
        self.assertEqual(seen["extensions_alpn_str"], ["h2", "http/1.1"])
        types = {int(t) for t in seen["type"]}
        for required in (17513, 27, 18, 5, 65037, 0):
            self.assertIn(required, types)
        self.assertEqual(seen["extensions_server_name"], ["127.0.0.1"])

    def test_extension_order_changes(self):
        orders = []
        for _ in range(2):
            hello, port = self.capture_hello("--insecure")
            types = self.dissect(hello, port)["type"]
            # GREASE values and the length-dependent padding (21) aside
            orders.append([t for t in types if not self.GREASE.match(f"0x{int(t):04x}") and t != "21"])
        self.assertEqual(sorted(orders[0]), sorted(orders[1]))
        self.assertNotEqual(orders[0], orders[1])


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    TEST_SERVER = sys.argv.pop(1)
    tls_peers.require_programs(TOOL, TEST_SERVER)
    unittest.main()
