#!/usr/bin/python3
"""Opens a sealed support log the way the support server does, written from the
record layout alone: KUVOLOG1 | ephemeral P-256 point (65) | nonce (12) |
AES-256-GCM ciphertext | tag (16); key = HKDF-SHA256(salt=point, ikm=ECDH x,
info=label); plaintext = gzip of the log.

    open_sealed_log.py SETTINGS_JSON PRIVATE_KEY_PEM < record > log
"""
import gzip
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = b"KUVOLOG1"
POINT = 65
NONCE = 12
TAG = 16


def load_settings(path):
    with open(path, encoding="utf-8") as f:
        settings = json.load(f)
    return bytes.fromhex(settings["seal_log_public_key"]), settings["seal_log_label"].encode("ascii")


def load_private_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def open_gzip(record, private_key, label):
    """The authenticated gzip stream inside a record; raises on any fault."""
    if record[: len(MAGIC)] != MAGIC:
        raise ValueError("no magic")
    if len(record) < len(MAGIC) + POINT + NONCE + TAG:
        raise ValueError("short record")
    at = len(MAGIC)
    point = record[at : at + POINT]
    nonce = record[at + POINT : at + POINT + NONCE]
    sealed = record[at + POINT + NONCE :]
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
    shared = private_key.exchange(ec.ECDH(), peer)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=point, info=label).derive(shared)
    return AESGCM(key).decrypt(nonce, sealed, MAGIC)


def main():
    public_key, label = load_settings(sys.argv[1])
    private_key = load_private_key(sys.argv[2])
    derived = private_key.public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint
    )
    if derived != public_key:
        sys.exit("the private key does not match the built-in public key")
    stream = open_gzip(sys.stdin.buffer.read(), private_key, label)
    sys.stdout.buffer.write(gzip.decompress(stream))


if __name__ == "__main__":
    main()
