#!/usr/bin/python3
"""Black-box checks of `kuvoengine --seal-log` against the independent opener.

    seal_log_test.py KUVOENGINE SETTINGS_JSON
"""
import gzip
import os
import random
import struct
import subprocess
import sys
import zlib

from cryptography.exceptions import InvalidTag

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_sealed_log as opener  # noqa: E402

ENGINE, SETTINGS = sys.argv[1], sys.argv[2]
KEY_PEM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dev_seal_key.pem")
GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF])

public_key, label = opener.load_settings(SETTINGS)
private_key = opener.load_private_key(KEY_PEM)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def seal(data):
    run = subprocess.run([ENGINE, "--seal-log"], input=data, capture_output=True, check=False)
    check(run.returncode == 0, f"exit code {run.returncode}")
    check(run.stderr == b"", f"stderr {run.stderr!r}")
    return run.stdout


# Empty input: the 20-byte gzip stream of nothing in a 121-byte record.
empty = seal(b"")
check(len(empty) == 121 and empty.startswith(b"KUVOLOG1"), f"empty record: {len(empty)} bytes")
stream = opener.open_gzip(empty, private_key, label)
check(stream[:10] == GZIP_HEADER, f"gzip header {stream[:10].hex()}")
check(gzip.decompress(stream) == b"", "empty plaintext")

# 1 MiB of arbitrary bytes (not UTF-8) comes back exactly.
data = os.urandom(1 << 20)
record = seal(data)
check(len(record) > 1 << 20, "record length")
stream = opener.open_gzip(record, private_key, label)
check(stream[:10] == GZIP_HEADER, f"gzip header {stream[:10].hex()}")
check(gzip.decompress(stream) == data, "1 MiB round trip")

# Text compresses, and two runs differ in every part but the magic.
text = ("строка журнала 12:00:00 всё хорошо\n" * 2000).encode()
one, two = seal(text), seal(text)
check(len(one) == len(two) and len(one) < len(text) // 10, "same length, compressed")
check(one[8:73] != two[8:73] and one[73:85] != two[73:85] and one[85:] != two[85:], "runs differ")
for sealed in (one, two):
    check(gzip.decompress(opener.open_gzip(sealed, private_key, label)) == text, "text round trip")


def raw_deflate_6(plain):
    packer = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS, 8, zlib.Z_DEFAULT_STRATEGY)
    return packer.compress(plain) + packer.flush()


# The stream is header, raw deflate at level 6, CRC-32 and length: byte for byte what
# zlib gives at that level (a different level or strategy still round-trips). Varied
# log lines, since on the repetitive text above levels 4 to 7 give the same bytes.
lines = random.Random(7)
varied = "".join(
    f"{lines.randrange(24):02}:{lines.randrange(60):02} соединение 10.{lines.randrange(256)}.{lines.randrange(256)}"
    f".{lines.randrange(256)}:{lines.randrange(65536)} → {lines.choice(['direct', 'proxy', 'block'])}\n"
    for _ in range(3000)
).encode()
for plain, sealed in ((text, one), (varied, seal(varied)), (data, record), (b"", empty)):
    stream = opener.open_gzip(sealed, private_key, label)
    trailer = struct.pack("<II", zlib.crc32(plain), len(plain) & 0xFFFFFFFF)
    check(stream == GZIP_HEADER + raw_deflate_6(plain) + trailer, f"deflate at level 6 of {len(plain)} bytes")

# The opener as a program: it also checks that the development key is the built one.
opened = subprocess.run(
    ["/usr/bin/python3", opener.__file__, SETTINGS, KEY_PEM], input=one, capture_output=True, check=False
)
check(opened.returncode == 0 and opened.stdout == text, f"opener program: {opened.stderr!r}")

# A flipped byte anywhere after the magic fails: at the tag for the nonce, the
# ciphertext and the tag; a damaged point is refused or fails the tag too.
for at in (8 + 1, 8 + 64, 73, 84, 85, 85 + 100, len(one) - 17, len(one) - 1):
    damaged = bytearray(one)
    damaged[at] ^= 0x01
    try:
        opener.open_gzip(bytes(damaged), private_key, label)
        check(False, f"flipped byte {at} opened")
    except InvalidTag:
        pass
    except ValueError:
        check(at < 73, f"flipped byte {at}: not a tag failure")

if failures:
    sys.exit(1)
print("seal-log: all checks passed")
