#!/usr/bin/python3
"""Cross-checks the C++ envelope builds against the independent Python one.

usage: cross_check.py --settings settings.json TOOL...
Each TOOL is an `envelope_tool` build (one per TLS library): `TOOL seal|open` reads
standard input and prints the result; a failed open prints the error and exits 1.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import kv1  # noqa: E402
from netns_run import Checks, finish  # noqa: E402

TEXTS = [
    "{}",
    "a",
    "x" * 31,
    "y" * 32,
    "z" * 33,
    '{"outbounds":[{"server":"узел.example","type":"naive"}],"log":{"level":"debug"}}\n',
    "ключ " * 40,
    "\U0001f600 emoji and tabs\t\r\n",
]


def run(tool, mode, data: str):
    p = subprocess.run([tool, mode], input=data.encode("utf-8"), capture_output=True, check=False)
    if p.returncode not in (0, 1):
        raise SystemExit(f"{tool} {mode}: exit {p.returncode}: {p.stderr!r}")
    return p.returncode, p.stdout.decode("utf-8")


def python_open(env, text):
    try:
        return 0, env.open(text)
    except kv1.Corrupt as e:
        return 1, str(e)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--settings", required=True)
    ap.add_argument("tools", nargs="+")
    args = ap.parse_args()
    env = kv1.Envelope.from_settings(args.settings)
    checks = Checks()
    check = checks.check

    # Sealing: Python seals, every build opens; every build seals the same bytes.
    for text in TEXTS:
        sealed = env.seal(text)
        for tool in args.tools:
            check(run(tool, "open", sealed) == (0, text), f"{tool} opens python seal of {text!r}")
            rc, theirs = run(tool, "seal", text)
            check(rc == 0 and theirs == sealed, f"{tool} seals {text!r} as python does")
            check(python_open(env, theirs) == (0, text), f"python opens {tool} seal of {text!r}")

    # Opening: one table of inputs; every build and Python give the same answer.
    good = env.seal('{"inbounds":[]}')
    body = kv1.decode(good[4:])
    flipped_tag = kv1.PREFIX + kv1.encode(body[:-1] + bytes([body[-1] ^ 1]))
    flipped_cipher = kv1.PREFIX + kv1.encode(body[:16] + bytes([body[16] ^ 4]) + body[17:])
    vectors = {
        "good": good,
        "empty plaintext": env.seal_raw(bytes(range(16)), b""),
        "prefix alone": "kv1.",
        "31 bytes": kv1.PREFIX + kv1.encode(body[:31]),
        "42 characters": "kv1." + "A" * 42,
        "trailing =": good + "=",
        "blank inside": good[:10] + " " + good[10:],
        "line break after": good + "\n",
        "plus": good[:12] + "+" + good[13:],
        "slash": good[:12] + "/" + good[13:],
        "foreign letter": good[:12] + "ж" + good[13:],
        "flipped tag byte": flipped_tag,
        "flipped ciphertext byte": flipped_cipher,
        "not UTF-8 inside": env.seal_raw(bytes(16), b"\xff\xfe{}"),
        "lone final character": good + "A",
    }
    for name, text in vectors.items():
        expected = python_open(env, text)
        answers = {tool: run(tool, "open", text) for tool in args.tools}
        for tool, answer in answers.items():
            check(answer == expected, f"{name}: {tool} gives {answer!r}, python {expected!r}")
    check(python_open(env, vectors["flipped tag byte"]) == (1, kv1.CORRUPT), "python refuses a flipped tag")
    check(python_open(env, vectors["empty plaintext"]) == (0, ""), "python opens the 32-byte body")

    return finish(checks.failures)


if __name__ == "__main__":
    sys.exit(main())
