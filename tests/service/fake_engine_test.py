#!/usr/bin/python3
"""The fake engine keeps the engine's side of the contract, so that the service's tests
that use it prove something.

usage: fake_engine_test.py SETTINGS_JSON
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_engine.py")
sys.path.insert(0, os.path.join(HERE, "..", "envelope"))
import kv1  # noqa: E402

SETTINGS = None
SECRET = "a" * 64


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, target, authorization=None, header_name="Authorization"):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        head = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        if authorization is not None:
            head += f"{header_name}: {authorization}\r\n"
        s.sendall((head + "\r\n").encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body.decode()


class FakeEngineCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="kuvo-fake-")
        self.record = os.path.join(self.dir.name, "record.jsonl")
        self.port = free_port()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream:
                    stream.close()
        self.dir.cleanup()

    def document(self, name="doc.json", port=None, secret=SECRET, sealed=False):
        doc = {"experimental": {"stats_api": {"external_controller": f"127.0.0.1:{port or self.port}",
                                              "secret": secret}},
               "inbounds": [], "outbounds": []}
        text = json.dumps(doc)
        if sealed:
            text = kv1.Envelope.from_settings(SETTINGS).seal(text)
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def start(self, args, behaviour="ok", **env):
        full = {"PATH": "/usr/bin:/bin", "KUVO_FAKE_RECORD": self.record, "KUVO_FAKE_SETTINGS": SETTINGS,
                "KUVO_FAKE_ENGINE": behaviour, **env}
        p = subprocess.Popen([FAKE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=full)
        self.procs.append(p)
        return p

    def line(self, p):
        return p.stdout.readline().decode("utf-8")

    def records(self, event=None):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            rows = [json.loads(line) for line in f]
        return [r for r in rows if event is None or r["event"] == event]

    def stop(self, p):
        p.stdin.close()
        return p.wait(timeout=20)


class Lifecycle(FakeEngineCase):
    def test_plain_and_sealed_documents_start_and_stop_in_order(self):
        for sealed in (False, True):
            with self.subTest(sealed=sealed):
                p = self.start([self.document(sealed=sealed)], KUVO_LOG="debug")
                self.assertEqual(self.line(p), '{"ok":true}\n')
                self.assertEqual(self.stop(p), 0)
                self.assertEqual(p.stdout.read().decode(), '{"kind":"stopped","ok":true}\n')
                self.assertIn("   туннель поднят\n", p.stderr.read().decode())
        start = self.records("start")[0]
        self.assertEqual(start["argv"][1:], [os.path.join(self.dir.name, "doc.json")])
        self.assertEqual(start["env"]["KUVO_LOG"], "debug")
        self.assertEqual(start["stdio"][0][:5], "pipe:")
        self.assertIn("CapAmb", start["caps"])

    def test_arguments_are_checked_like_the_engine(self):
        cases = [([], 2, '{"error":"не задан путь к конфигу","kind":"config","ok":false}\n'),
                 ([self.document(), "extra"], 2, None),
                 ([os.path.join(self.dir.name, "missing.json")], 1, None),
                 ([self.write("broken.json", "{")], 1, None),
                 ([self.write("dup.json", '{"a":1,"a":2}')], 1, None),
                 ([self.write("bad.kv1", "kv1.AAAA")], 1, '{"error":"ключ повреждён","kind":"config","ok":false}\n')]
        for args, code, first in cases:
            with self.subTest(args=args):
                p = self.start(args)
                out = p.stdout.read().decode()
                self.assertEqual(p.wait(timeout=20), code)
                lines = out.splitlines()
                self.assertEqual(len(lines), 1, out)
                report = json.loads(lines[0])
                self.assertEqual((report["kind"], report["ok"]), ("config", False))
                if first is not None:
                    self.assertEqual(out, first)

    def test_commands_are_read_as_the_engine_reads_them(self):
        p = self.start([self.document()])
        self.line(p)
        other_port = free_port()
        cases = [
            ("", None),
            ("\ufeff  ", None),
            ('{"cmd":"Reload"}', '{"error":"непонятная просьба: Reload","kind":"protocol","ok":false}\n'),
            ("{}", '{"error":"непонятная просьба: ","kind":"protocol","ok":false}\n'),
            ('"reload"', "protocol"),
            ('{"cmd":"reload","cmd":"reload"}', "protocol"),
            ('{"cmd":"reload","config":null}', "protocol"),
            ('{"cmd":"reload","config":"/nonexistent"}', "config"),
            (json.dumps(["reload", self.document("next.json", port=other_port, secret="b")]), '{"ok":true}\n'),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                p.stdin.write((line + "\n").encode())
                p.stdin.flush()
                if expected is None:
                    continue
                got = self.line(p)
                if expected.endswith("\n"):
                    self.assertEqual(got, expected)
                else:
                    self.assertEqual((json.loads(got)["kind"], json.loads(got)["ok"]), (expected, False))
        # The reload moved the endpoint to the new document's port and secret.
        self.assertEqual(http_get(other_port, "/connections", "Bearer b")[0], "HTTP/1.1 200 OK")
        self.assertEqual(self.stop(p), 0)
        self.assertEqual([r["line"] for r in self.records("stdin")][0], "")
        self.assertEqual(len(self.records("reload")), 2)

    def test_restore_runs_are_recorded_and_quiet(self):
        p = self.start(["--restore"])
        self.assertEqual(p.wait(timeout=20), 0)
        self.assertEqual(p.stdout.read(), b"")
        self.assertEqual([r["argv"][1:] for r in self.records("restore")], [["--restore"]])
        self.assertEqual(self.records("start"), [])


class Behaviours(FakeEngineCase):
    def test_silent_writes_nothing_and_ignores_its_input(self):
        p = self.start([self.document()], "silent")
        p.stdin.close()
        with self.assertRaises(subprocess.TimeoutExpired):
            p.wait(timeout=1)

    def test_given_first_lines(self):
        cases = [('{"error":"x","kind":"config","ok":false}', 1),
                 ("garbage", 1),
                 ('\n{"ok":true}', None)]
        for given, code in cases:
            with self.subTest(given=given):
                p = self.start([self.document()], "first-line", KUVO_FAKE_FIRST_LINE=given)
                got = "".join(self.line(p) for _ in given.split("\n"))
                self.assertEqual(got, given + "\n")
                if code is None:
                    self.assertEqual(self.stop(p), 0)
                else:
                    self.assertEqual(p.wait(timeout=20), code)

    def test_restriction_codes_are_written_as_given(self):
        for code in ("9", "300", "-1"):
            with self.subTest(code=code):
                p = self.start([self.document()], f"restriction={code}")
                self.assertEqual(self.line(p), '{"ok":true}\n')
                self.assertEqual(self.line(p), f'{{"code":{code},"kind":"restriction","ok":true}}\n')
                self.stop(p)

    def test_end_of_input_variants(self):
        p = self.start([self.document()], "no-stopped")
        self.line(p)
        self.assertEqual(self.stop(p), 0)
        self.assertEqual(p.stdout.read(), b"")

        p = self.start([self.document()], "ignore-eof")
        self.line(p)
        p.stdin.close()
        with self.assertRaises(subprocess.TimeoutExpired):
            p.wait(timeout=1)

    def test_unknown_behaviour_stops_the_run(self):
        p = self.start([self.document()], "ok,ignore-eoff")
        self.assertEqual(p.wait(timeout=20), 3)
        self.assertEqual(p.stdout.read(), b"")

    def test_dies_by_itself(self):
        p = self.start([self.document()], "die=0.2")
        self.line(p)
        self.assertEqual(p.wait(timeout=20), -9)


class Endpoint(FakeEngineCase):
    def test_bearer_check_is_byte_exact(self):
        p = self.start([self.document()], KUVO_FAKE_TOTALS="5,7")
        self.line(p)
        cases = [
            (("Bearer " + SECRET,), "HTTP/1.1 200 OK"),
            (("  Bearer " + SECRET + "  ", "aUtHoRiZaTiOn"), "HTTP/1.1 200 OK"),
            (("bearer " + SECRET,), "HTTP/1.1 401 Unauthorized"),
            (("Bearer " + SECRET[:-1],), "HTTP/1.1 401 Unauthorized"),
            (("Bearer " + SECRET, "Authorization "), "HTTP/1.1 401 Unauthorized"),
            ((None,), "HTTP/1.1 401 Unauthorized"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(http_get(self.port, "/connections", *args)[0], expected)
        self.assertEqual(http_get(self.port, "/connections?x", "Bearer " + SECRET)[1],
                         '{"uploadTotal":5,"downloadTotal":7,"connections":[],"memory":0}')
        self.assertEqual(http_get(self.port, "/Connections", "Bearer " + SECRET),
                         ("HTTP/1.1 404 Not Found", "{}"))

    def test_totals_modes(self):
        def totals(body):
            value = json.loads(body)
            return value["uploadTotal"], value["downloadTotal"]

        cases = [
            ("5,7", [(5, 7), (5, 7)]),
            ("growing", [(1000, 1000), (2000, 2000)]),
            ("zero-until=600", [(0, 0), (0, 0)]),
            ("zero-until=0", [(1000, 1000), (2000, 2000)]),
        ]
        for mode, expected in cases:
            with self.subTest(mode=mode):
                p = self.start([self.document()], KUVO_FAKE_TOTALS=mode)
                self.line(p)
                got = [http_get(self.port, "/connections", "Bearer " + SECRET) for _ in expected]
                self.assertEqual([status for status, _ in got], ["HTTP/1.1 200 OK"] * len(expected))
                self.assertEqual([totals(body) for _, body in got], expected)
                self.stop(p)
        p = self.start([self.document()], KUVO_FAKE_TOTALS="fail")
        self.line(p)
        self.assertEqual(http_get(self.port, "/connections", "Bearer " + SECRET)[0],
                         "HTTP/1.1 500 Internal Server Error")

    def test_ping_reads_targets_like_the_engine(self):
        p = self.start([self.document()])
        self.line(p)
        many = ",".join(f"10.0.0.{i}:443" for i in range(70))
        cases = [
            ("/ping", []),
            ("/ping?t=", []),
            ("/ping?a=1&t=a.example:443,,b.example:8443", [10, 11]),
            ("/ping?t=a.example:443/sni.example,b:+1,c,d:65536,[::1]:443", [-1, -1, -1, -1, 14]),
            ("/ping?t=" + many, list(range(10, 74))),
        ]
        for target, values in cases:
            with self.subTest(target=target[:60]):
                self.assertEqual(http_get(self.port, target, "Bearer " + SECRET), ("HTTP/1.1 200 OK",
                                                                                   json.dumps(values, separators=(",", ":"))))

    def test_three_values_for_two_targets(self):
        p = self.start([self.document()], "three-values")
        self.line(p)
        self.assertEqual(http_get(self.port, "/ping?t=a:1,b:2", "Bearer " + SECRET)[1], "[10,11,1]")


if __name__ == "__main__":
    SETTINGS = sys.argv.pop(1)
    unittest.main()
