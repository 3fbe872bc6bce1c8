#!/usr/bin/python3
"""Holds the engine's cdn records against the independent Python implementation.

usage: record_cross_check.py --settings settings.json TOOL
TOOL is cdn_record_tool. Both ciphers, both epochs and both directions: what one side
seals the other opens, byte for byte the same; refused records get the same text.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/fixtures"))
import cdn_record as cr  # noqa: E402


def hx(data):
    return data.hex() if data else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--settings", required=True)
    ap.add_argument("tool")
    args = ap.parse_args()
    labels = cr.labels_from_settings(args.settings)
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    def tool(*words):
        p = subprocess.run([args.tool, *map(str, words)], capture_output=True, check=False)
        if p.returncode not in (0, 1):
            raise SystemExit(f"tool {words[0]}: exit {p.returncode}: {p.stderr!r}")
        return p.returncode, p.stdout.decode("utf-8").strip()

    # The channel's secrets, agreed in Python; the tool's X25519 must agree too.
    engine_private, engine_public = cr.new_key_pair()
    node_private, node_public = cr.new_key_pair()
    node_ephemeral_private, node_ephemeral_public = cr.new_key_pair()
    shared0 = cr.x25519(engine_private, node_public)
    shared1 = cr.x25519(engine_private, node_ephemeral_public)
    check(tool("x25519", engine_private.hex(), node_public.hex()) == (0, shared0.hex()), "x25519 agrees")
    check(tool("x25519", engine_private.hex(), bytes(32).hex()) == (1, "cdn: негодный открытый ключ"),
          "x25519 refuses the zero point")
    ikm = {0: shared0, 1: shared0 + shared1}
    session_id = os.urandom(16)

    plaintexts = [
        cr.make_plaintext(0, b""),
        cr.make_plaintext(7, b"hello, node", b"\x00" * 40),
        cr.make_plaintext(2**64 - 1, os.urandom(3000), os.urandom(100)),
        b"",  # a record with nothing inside still seals and opens
    ]
    for cipher in ("aes", "chacha"):
        chacha = cipher == "chacha"
        epochs = {e: cr.EpochKeys(ikm[e], session_id, chacha, b"2" if e else b"", labels) for e in (0, 1)}
        for epoch in (0, 1):
            for direction in (cr.ENGINE, cr.NODE):
                for with_key in (False, True):
                    for i, plaintext in enumerate(plaintexts):
                        what = f"{cipher} epoch {epoch} direction {direction} key {with_key} text {i}"
                        flags = (cr.FLAG_CHACHA if chacha else 0) | (cr.FLAG_EPOCH1 if epoch else 0)
                        flags |= cr.FLAG_KEY if with_key else 0
                        key = node_ephemeral_public if with_key else None
                        sequence = 2**40 + i
                        ours = cr.seal(epochs[epoch].for_direction(direction), direction, flags, sequence, key,
                                       plaintext, session_id)
                        rc, theirs = tool("seal", cipher, session_id.hex(), ikm[epoch].hex(), "2" if epoch else "-",
                                          direction, flags, sequence, hx(key), hx(plaintext))
                        check(rc == 0 and theirs == ours.hex(), f"{what}: the tool seals as python does")
                        rc, opened = tool("open", cipher, session_id.hex(), ikm[0].hex(), ikm[1].hex(), direction,
                                          ours.hex())
                        check((rc, opened) == (0, f"{flags} {sequence} {hx(key)} {hx(plaintext)}"),
                              f"{what}: the tool opens python's record")
                        got = cr.open_record(bytes.fromhex(theirs), chacha, epochs[0], epochs[1], direction,
                                             session_id) if rc == 0 else None
                        check(got == (flags, sequence, key, plaintext), f"{what}: python opens the tool's record")

        # Refusals: the same text from both.
        good = cr.seal(epochs[0].down, cr.NODE, (cr.FLAG_CHACHA if chacha else 0) | cr.FLAG_KEY, 9,
                       node_ephemeral_public, cr.make_plaintext(1, b"abc"), session_id)

        def flip(offset, mask):
            changed = bytearray(good)
            changed[offset] ^= mask
            return bytes(changed)

        cases = {
            "flags": (flip(3, 0x04), False, cr.NODE),
            "sequence": (flip(8, 0x01), False, cr.NODE),
            "key": (flip(30, 0x01), False, cr.NODE),
            "tag": (flip(len(good) - 1, 0x01), False, cr.NODE),
            "other direction": (good, False, cr.ENGINE),
            "cipher bit": (flip(3, cr.FLAG_CHACHA), False, cr.NODE),
            "epoch 1 before the key change": (flip(3, 0x10), True, cr.NODE),
            "epoch 2": (flip(3, 0x20), False, cr.NODE),
            "short": (good[:20], False, cr.NODE),
            "length beyond the bytes": (b"\x00\x01\x00" + good[3:], False, cr.NODE),
        }
        for name, (record, without_epoch1, direction) in cases.items():
            epoch1 = None if without_epoch1 else epochs[1]
            try:
                cr.open_record(record, chacha, epochs[0], epoch1, direction, session_id)
                want = None
            except cr.RecordError as e:
                want = str(e)
            rc, theirs = tool("open", cipher, session_id.hex(), ikm[0].hex(), "-" if without_epoch1 else ikm[1].hex(),
                              direction, record.hex())
            check(want is not None and (rc, theirs) == (1, want), f"{cipher} {name}: {theirs!r} vs python {want!r}")

    for f in failures:
        print("FAIL:", f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
