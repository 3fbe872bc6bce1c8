#!/usr/bin/python3
"""The Thai texts keep their word marks (U+200B) where the text layout needs them.

    thai_word_marks_test.py DATA

Thai writes no blanks between words; a line may break only at a mark. A text of two
or more words (by ICU's word breaker) without a mark, or a mark outside a run of Thai
letters, means an editor or formatter has mangled it: run scripts/thai-word-marks.
"""
import json
import os
import re
import sys
import unittest

import icu

MARK = "\u200b"
DATA = None


def word_count(text):
    breaker = icu.BreakIterator.createWordInstance(icu.Locale("th"))
    breaker.setText(text)
    count = 0
    for _ in breaker:
        # A status of 0 ends a run of blanks or punctuation, not a word.
        if breaker.getRuleStatus() != 0:
            count += 1
    return count


def thai_texts():
    """(where, text) for every Thai text of the key sets."""
    for set_name in ("main", "short"):
        path = os.path.join(DATA, set_name, "th.json")
        with open(path, encoding="utf-8") as f:
            for key, text in json.load(f).items():
                yield f"{set_name} {key}", text


class ThaiWordMarks(unittest.TestCase):
    def test_texts_of_several_words_hold_marks(self):
        for where, text in thai_texts():
            if word_count(text.replace(MARK, "")) >= 2:
                self.assertIn(MARK, text, where)

    def test_marks_sit_only_between_thai_letters(self):
        stray = re.compile(f"(^|[^\u0e00-\u0e7f]){MARK}|{MARK}($|[^\u0e00-\u0e7f])")
        for where, text in thai_texts():
            self.assertIsNone(stray.search(text), where)

    def test_word_count_sees_the_words(self):
        # The fixture for the two checks above: one word, two words, blanks only.
        cases = [("ลบ", 1), ("ยินดีต้อนรับ", 2), ("ปิด VPN ก่อน", 3), (" — ", 0)]
        for text, words in cases:
            self.assertEqual(word_count(text), words, text)


if __name__ == "__main__":
    DATA = sys.argv.pop(1)
    unittest.main()
