#!/usr/bin/python3
"""Independent QUIC key derivation and packet protection for the provider's tests.

  initial draft29|v1 DCID_HEX          -> client key iv hp, then server key iv hp (hex, one line each)
  protect aes128 SECRET_HEX PN HEADER_HEX PN_OFFSET PAYLOAD_HEX -> the protected packet (hex)
"""
import struct
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

SALTS = {
    "v1": "38762cf7f55934b34d179ae6a4c80cadccbb7f0a",
    "draft29": "afbfec289993d24c9e9786f19c6111e04390a899",
}


def expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + b"\x00"
    return HKDFExpand(hashes.SHA256(), length, info).derive(secret)


def keys(secret):
    return [expand_label(secret, b"quic " + name, n) for name, n in ((b"key", 16), (b"iv", 12), (b"hp", 16))]


def initial(version, dcid):
    mac = hmac.HMAC(bytes.fromhex(SALTS[version]), hashes.SHA256())
    mac.update(dcid)
    initial_secret = mac.finalize()
    for label in (b"client in", b"server in"):
        print(" ".join(k.hex() for k in keys(expand_label(initial_secret, label, 32))))


def protect(secret, pn, header, pn_offset, payload):
    key, iv, hp = keys(secret)
    nonce = bytearray(iv)
    for i in range(8):
        nonce[4 + i] ^= (pn >> (56 - 8 * i)) & 0xFF
    sealed = AESGCM(key).encrypt(bytes(nonce), payload, header)
    packet = bytearray(header + sealed)
    sample = bytes(packet[pn_offset + 4 : pn_offset + 20])
    mask = Cipher(algorithms.AES(hp), modes.ECB()).encryptor().update(sample)[:5]
    pn_length = 1 + (packet[0] & 3)
    packet[0] ^= mask[0] & (0x0F if packet[0] & 0x80 else 0x1F)
    for i in range(pn_length):
        packet[pn_offset + i] ^= mask[1 + i]
    print(packet.hex())


if sys.argv[1] == "initial":
    initial(sys.argv[2], bytes.fromhex(sys.argv[3]))
else:
    protect(bytes.fromhex(sys.argv[3]), int(sys.argv[4]), bytes.fromhex(sys.argv[5]), int(sys.argv[6]),
            bytes.fromhex(sys.argv[7]))
