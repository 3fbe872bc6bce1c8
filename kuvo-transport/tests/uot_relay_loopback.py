#!/usr/bin/python3
"""The engine's UDP-over-TCP codec (through kuvo_uot_peer) against the test node's
independent relay, all on loopback: a CONNECT front picks the relay by pseudo-host,
UDP echo servers answer behind it.

usage: uot_relay_loopback.py PATH_TO_KUVO_UOT_PEER
"""
import os
import queue
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures"))
import uot_relay  # noqa: E402

PEER = None
# How long one answer of the peer may take: a peer that hangs fails its test in seconds
# instead of holding the whole run until ctest's own limit.
ANSWER_LIMIT = 10


def udp_echo():
    """A loopback UDP server that sends every datagram back; returns its port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))

    def serve():
        while True:
            data, source = sock.recvfrom(65535)
            sock.sendto(data, source)

    threading.Thread(target=serve, daemon=True).start()
    return sock.getsockname()[1]


class Front:
    """A plain-TCP CONNECT front: one relay per stream, chosen by the request's host."""

    def __init__(self):
        self.log = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            byte = conn.recv(1)
            if not byte:
                return
            head += byte
        target = head.split(b"\r\n")[0].split()[1].decode()
        self.log.append(f"CONNECT {target}")
        version = uot_relay.uot_version(target)
        if version is None:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
            conn.close()
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
        uot_relay.UotRelay(conn.recv, conn.sendall, version, self.log.append).run()
        conn.close()


class Peer:
    def __init__(self, front, version, connect, destination, port):
        self.proc = subprocess.Popen(
            [PEER, str(front.port), str(version), "1" if connect else "0", destination, str(port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.answers = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.answers.put(line.strip())
        self.answers.put("")

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        try:
            answer = self.answers.get(timeout=ANSWER_LIMIT)
        except queue.Empty:
            self.proc.kill()
            raise AssertionError(f"no answer to {line.split()[0]!r} within {ANSWER_LIMIT} s") from None
        if not answer:
            raise AssertionError(f"peer ended: {self.proc.wait(timeout=5)}")
        return answer

    def send(self, host, port, payload):
        assert self.ask(f"send {host} {port} {payload.hex() or '-'}") == "sent"

    def recv(self):
        host, port, hex_payload = self.ask("recv").split(" ", 2)
        return host, int(port), b"" if hex_payload == "-" else bytes.fromhex(hex_payload)

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the peer did not end within 5 s of its input's end") from None


class UotRelayLoopback(unittest.TestCase):
    def setUp(self):
        self.front = Front()
        self.echo_a = udp_echo()
        self.echo_b = udp_echo()

    def peer(self, version, connect, destination, port):
        peer = Peer(self.front, version, connect, destination, port)
        self.addCleanup(peer.close)
        return peer

    def test_v2_unconnected_stream_carries_many_destinations(self):
        peer = self.peer(2, False, "127.0.0.1", self.echo_a)
        peer.send("127.0.0.1", self.echo_a, b"first")
        self.assertEqual(peer.recv(), ("127.0.0.1", self.echo_a, b"first"))
        peer.send("localhost", self.echo_b, b"second")
        self.assertEqual(peer.recv(), ("127.0.0.1", self.echo_b, b"second"))
        peer.send("127.0.0.1", self.echo_a, b"")
        self.assertEqual(peer.recv(), ("127.0.0.1", self.echo_a, b""))
        log = self.front.log
        self.assertEqual(log[0], "CONNECT sp.v2.udp-over-tcp.arpa:443")
        self.assertIn(f"UoT header flag 0 destination 127.0.0.1:{self.echo_a}", log)
        self.assertIn(f"UoT frame to 127.0.0.1:{self.echo_a} compact 5 bytes", log)
        self.assertIn(f"UoT frame to localhost:{self.echo_b} compact 6 bytes", log)

    def test_v2_connected_stream_goes_to_its_destination_only(self):
        peer = self.peer(2, True, "127.0.0.1", self.echo_a)
        # The target of each send is not on the wire: everything goes to the destination.
        peer.send("127.0.0.1", self.echo_b, b"one")
        self.assertEqual(peer.recv(), ("127.0.0.1", self.echo_a, b"one"))
        big = bytes(range(256)) * 200
        peer.send("127.0.0.1", self.echo_a, big)
        self.assertEqual(peer.recv(), ("127.0.0.1", self.echo_a, big))
        self.assertIn(f"UoT header flag 1 destination 127.0.0.1:{self.echo_a}", self.front.log)

    def test_v2_connected_to_a_name(self):
        peer = self.peer(2, True, "LocalHost", self.echo_b)
        peer.send("127.0.0.1", self.echo_a, b"n")
        # Replies come from the destination as it was given, lower-cased.
        self.assertEqual(peer.recv(), ("localhost", self.echo_b, b"n"))
        self.assertIn(f"UoT header flag 1 destination localhost:{self.echo_b}", self.front.log)

    def test_v1_frames_always_carry_the_address(self):
        peer = self.peer(1, True, "127.0.0.1", self.echo_a)
        for _ in range(2):
            peer.send("127.0.0.1", self.echo_b, b"v1")
            self.assertEqual(peer.recv(), ("127.0.0.1", self.echo_b, b"v1"))
        log = self.front.log
        self.assertEqual(log[0], "CONNECT sp.udp-over-tcp.arpa:443")
        self.assertFalse([line for line in log if "header" in line])
        self.assertEqual(log.count(f"UoT frame to 127.0.0.1:{self.echo_b} compact 2 bytes"), 2)


class UotFramerPieces(unittest.TestCase):
    def test_header_and_frames_in_any_pieces(self):
        stream = (bytes([0, 3, 4]) + b"node" + bytes([0, 53])
                  + bytes([0, 10, 0, 0, 1, 0, 7, 0, 2]) + b"hi"
                  + bytes([1]) + bytes(15) + bytes([1, 0, 9, 0, 0]))
        expected = [("10.0.0.1", 7, b"hi"), ("::1", 9, b"")]
        for size in (1, 2, 5, len(stream)):
            framer = uot_relay.UotFramer(2)
            got = []
            for at in range(0, len(stream), size):
                got += framer.feed(stream[at:at + size])
            self.assertEqual(got, expected, size)
            self.assertEqual(framer.destination, ("node", 53))
            self.assertFalse(framer.connected)

    def test_replies(self):
        framer = uot_relay.UotFramer(1)
        self.assertEqual(framer.reply("10.0.0.1", 53, b"x"), bytes([0, 10, 0, 0, 1, 0, 53, 0, 1]) + b"x")
        self.assertEqual(framer.reply("::1", 1, b""), bytes([1]) + bytes(15) + bytes([1, 0, 1, 0, 0]))
        connected = uot_relay.UotFramer(2)
        connected.feed(bytes([1, 1, 10, 0, 0, 1, 0, 53]))
        self.assertEqual(connected.reply("10.0.0.1", 53, b"ab"), bytes([0, 2]) + b"ab")


if __name__ == "__main__":
    PEER = sys.argv.pop(1)
    unittest.main()
