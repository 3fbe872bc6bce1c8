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

    def assert_refused(self, *needles):
        result, out = self.run_generator()
        self.assertNotEqual(result.returncode, 0)
        for needle in needles:
            self.assertIn(needle, result.stderr)
        self.assertFalse(os.path.exists(out))

    def test_malformed_json_names_the_file(self):
        write(os.path.join(self.data, "main", "de.json"), '{"connect": "Verbinden",}')
        self.assert_refused("main/de.json", "malformed JSON", "line 1")

    def test_duplicate_key_names_file_and_key(self):
        write(os.path.join(self.data, "main", "de.json"), '{"connect": "Verbinden", "connect": "Los"}')
        self.assert_refused("main/de.json", "duplicate key 'connect'")

    def test_key_outside_the_catalogue_names_file_and_key(self):
        write(os.path.join(self.data, "main", "de.json"), '{"conect": "Verbinden"}')
        self.assert_refused("main/de.json", "'conect'", "catalogue")

    def test_short_key_in_the_main_set_is_outside_its_catalogue(self):
        write(os.path.join(self.data, "main", "de.json"), '{"send_log": "Protokoll senden"}')
        self.assert_refused("main/de.json", "'send_log'")

    def test_invalid_utf8_names_the_file(self):
        write(os.path.join(self.data, "main", "de.json"), b'{"connect": "Verbind\xc3en"}')
        self.assert_refused("main/de.json", "invalid UTF-8")

    def test_lone_surrogate_names_file_and_key(self):
        write(os.path.join(self.data, "main", "de.json"), '{"ping": "P\\ud800ing"}')
        self.assert_refused("main/de.json", "'ping'", "invalid UTF-8")

    def test_value_that_is_not_text(self):
        write(os.path.join(self.data, "main", "de.json"), '{"ping": 1}')
        self.assert_refused("main/de.json", "'ping'", "not a text")

    def test_file_of_an_unknown_language(self):
        write(os.path.join(self.data, "main", "xx.json"), '{"ping": "Ping"}')
        self.assert_refused("main/xx.json", "'xx'")

    def test_lines_texts_only_for_the_first_three_languages(self):
        write(os.path.join(self.data, "lines", "de.json"), '{"connect": "Ver\\nbinden"}')
        self.assert_refused("lines/de.json")

    def test_support_chat_token_only_once_in_the_log_saved_text(self):
        write(os.path.join(self.data, "main", "de.json"), '{"ping": "Ping {support_chat}"}')
        self.assert_refused("main/de.json", "'ping'", "{support_chat}")


if __name__ == "__main__":
    GENERATOR = sys.argv.pop(1)
    unittest.main()
