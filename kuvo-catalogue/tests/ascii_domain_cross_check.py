#!/usr/bin/python3
"""Cross-checks the ASCII form of domains against Python's own Punycode codec.

usage: ascii_domain_cross_check.py TOOL
TOOL reads one domain per line and prints its ASCII form ("!" when it fails). Python
is the independent reference: a label with anything beyond ASCII must come out as
"xn--" and the codec's encoding of the lower-cased label; ASCII labels unchanged.
"""
import random
import subprocess
import sys

# Letters from several scripts, in both cases where they have them. Greek capital
# sigma is left out: Python lower-cases it by its position in a word (final sigma),
# which is context the label conversion does not use.
ALPHABETS = [
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-",
    "абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ",
    "αβγδεζηθικλμνξοπρστυφχψωΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΤΥΦΧΨΩ",
    "äöüßéèêàçñøåÄÖÜÉÈÊÀÇÑØÅ",
    "日本語中文한국어ภาษาไทยالعربيةעברית",
    "\U0001F600\U0001F680\U00010400\U00010428",
]

FIXED = [
    "пример.рф",
    "ПРИМЕР.РФ",
    "Bücher.Example",
    "straße.de",
    "xn--already.ascii",
    "MiXeD.Кириллица.Case",
    "😀😀😀.com",
    "a..б",
    "",
]


def reference(domain):
    labels = []
    for label in domain.split("."):
        if label.isascii():
            labels.append(label)
        else:
            labels.append("xn--" + label.lower().encode("punycode").decode("ascii"))
    return ".".join(labels)


def random_domain(rng):
    labels = []
    for _ in range(rng.randint(1, 4)):
        chars = "".join(rng.choice(rng.choice(ALPHABETS)) for _ in range(rng.randint(0, 24)))
        labels.append(chars)
    return ".".join(labels)


def main():
    tool = sys.argv[1]
    rng = random.Random(3492)
    domains = FIXED + [random_domain(rng) for _ in range(3000)]
    text = "".join(d + "\n" for d in domains)
    p = subprocess.run([tool], input=text.encode("utf-8"), capture_output=True, check=True)
    got = p.stdout.decode("utf-8").split("\n")[:-1]
    if len(got) != len(domains):
        sys.exit(f"{len(domains)} domains in, {len(got)} lines out")
    failures = [(d, g, reference(d)) for d, g in zip(domains, got) if g != reference(d)]
    for d, g, want in failures[:20]:
        print(f"{d!r}: got {g!r}, want {want!r}")
    if failures:
        sys.exit(f"{len(failures)} of {len(domains)} domains differ")
    print(f"{len(domains)} domains agree")


if __name__ == "__main__":
    main()
