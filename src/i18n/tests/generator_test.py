#!/usr/bin/python3
"""The translation table generator refuses broken sources, naming the file and key.

    generator_test.py GENERATOR
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = None

LANGUAGES = [["ru", "Русский"], ["en", "English"], ["de", "Deutsch"]]
KEYS = {"main": ["connect", "ping"], "short": ["send_log"], "lines": ["connect"]}


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content if isinstance(content, bytes) else content.encode("utf-8"))


class Generator(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.data = self.dir.name
        write(os.path.join(self.data, "languages.json"), json.dumps(LANGUAGES, ensure_ascii=False))
        write(os.path.join(self.data, "keys.json"), json.dumps(KEYS))
        write(os.path.join(self.data, "main", "en.json"), '{"connect": "Connect", "ping": "Ping"}')
        write(os.path.join(self.data, "short", "en.json"), '{"send_log": "Send log"}')
        write(os.path.join(self.data, "lines", "en.json"), '{"connect": "Con\\nnect"}')

    def tearDown(self):
        self.dir.cleanup()

    def run_generator(self):
        out = os.path.join(self.data, "out", "tables.h")
        result = subprocess.run(
            [sys.executable, GENERATOR, "--data", self.data, "--out", out, "--namespace", "t", "--sets-only"],
            capture_output=True, text=True, timeout=60)
        return result, out

    def test_good_sources_give_octal_escaped_tables(self):
        write(os.path.join(self.data, "main", "de.json"), '{"connect": "Verbinden\\u00e4\\"7", "ping": ""}')
        result, out = self.run_generator()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, encoding="utf-8") as f:
            header = f.read()
        # ä is C3 A4; the digit after it stays a digit of its own.
        self.assertIn('"Verbinden\\303\\244\\0427", 13', header)
        self.assertIn('std::string_view{"", 0}', header)
        self.assertNotIn("\\x", header)

    def test_broken_sources_are_refused_naming_file_and_key(self):
        main_de = os.path.join("main", "de.json")
        cases = [
            ("malformed JSON", main_de, '{"connect": "Verbinden",}', ["main/de.json", "malformed JSON", "line 1"]),
            ("duplicate key", main_de, '{"connect": "Verbinden", "connect": "Los"}',
             ["main/de.json", "duplicate key 'connect'"]),
            ("key outside the catalogue", main_de, '{"conect": "Verbinden"}',
             ["main/de.json", "'conect'", "catalogue"]),
            ("short key in the main set", main_de, '{"send_log": "Protokoll senden"}', ["main/de.json", "'send_log'"]),
            ("invalid UTF-8", main_de, b'{"connect": "Verbind\xc3en"}', ["main/de.json", "'connect'", "invalid UTF-8"]),
            ("lone surrogate", main_de, '{"ping": "P\\ud800ing"}', ["main/de.json", "'ping'", "invalid UTF-8"]),
            ("value that is not text", main_de, '{"ping": 1}', ["main/de.json", "'ping'", "not a text"]),
            ("array instead of object", main_de, '["ping", "Ping"]', ["main/de.json", "JSON object"]),
            ("unknown language", os.path.join("main", "xx.json"), '{"ping": "Ping"}', ["main/xx.json", "'xx'"]),
            ("lines texts past zh", os.path.join("lines", "de.json"), '{"connect": "Ver\\nbinden"}',
             ["lines/de.json"]),
            ("support chat token elsewhere", main_de, '{"ping": "Ping {support_chat}"}',
             ["main/de.json", "'ping'", "{support_chat}"]),
        ]
        for name, path, content, needles in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                write(os.path.join(self.data, path), content)
                result, out = self.run_generator()
                self.assertNotEqual(result.returncode, 0)
                for needle in needles:
                    self.assertIn(needle, result.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    GENERATOR = sys.argv.pop(1)
    unittest.main()
