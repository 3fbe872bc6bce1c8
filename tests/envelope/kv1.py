"""The kv1. envelope, written from its description with the standard library only.

Test fixtures use it to seal documents for the programs and to open what they seal.
The keys come from the generated build settings (build/generated/kuvo/settings.json).
"""
import hashlib
import hmac
import json

PREFIX = "kv1."
CORRUPT = "ключ повреждён"
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


class Corrupt(Exception):
    pass


class Envelope:
    def __init__(self, mac_key: bytes, stream_key: bytes, nonce_label: bytes):
        assert len(mac_key) == 32 and len(stream_key) == 32 and len(nonce_label) == 5
        self.mac_key = mac_key
        self.stream_key = stream_key
        self.nonce_label = nonce_label

    @classmethod
    def from_settings(cls, path):
        with open(path, encoding="utf-8") as f:
            s = json.load(f)
        return cls(bytes.fromhex(s["envelope_mac_key"]), bytes.fromhex(s["envelope_stream_key"]),
                   s["envelope_nonce_label"].encode("ascii"))

    def _mac(self, data: bytes) -> bytes:
        return hmac.new(self.mac_key, data, hashlib.sha256).digest()

    def _keystream(self, nonce: bytes, data: bytes) -> bytes:
        out = bytearray()
        counter = 0
        while len(out) < len(data):
            out += hashlib.sha256(self.stream_key + nonce + counter.to_bytes(4, "big")).digest()
            counter += 1
        return bytes(a ^ b for a, b in zip(data, out))

    def seal(self, text: str) -> str:
        if text == "" or text.startswith(PREFIX):
            return text
        plain = text.encode("utf-8")
        nonce = self._mac(self.nonce_label + plain)[:16]
        cipher = self._keystream(nonce, plain)
        tag = self._mac(b"kv1" + nonce + cipher)[:16]
        return PREFIX + encode(nonce + cipher + tag)

    def seal_raw(self, nonce: bytes, plain: bytes) -> str:
        """An envelope around arbitrary bytes (for texts that are not UTF-8)."""
        cipher = self._keystream(nonce, plain)
        return PREFIX + encode(nonce + cipher + self._mac(b"kv1" + nonce + cipher)[:16])

    def open(self, text: str) -> str:
        if not text.startswith(PREFIX):
            raise Corrupt(CORRUPT)
        body = decode(text[len(PREFIX):])
        if body is None or len(body) < 32:
            raise Corrupt(CORRUPT)
        if not hmac.compare_digest(self._mac(b"kv1" + body[:-16])[:16], body[-16:]):
            raise Corrupt(CORRUPT)
        plain = self._keystream(body[:16], body[16:-16])
        try:
            return plain.decode("utf-8", errors="strict")
        except UnicodeDecodeError:
            raise Corrupt(CORRUPT) from None


def encode(data: bytes) -> str:
    out = []
    bits = 0
    acc = 0
    for b in data:
        acc = (acc << 8) | b
        bits += 8
        while bits >= 6:
            bits -= 6
            out.append(ALPHABET[(acc >> bits) & 63])
    if bits:
        out.append(ALPHABET[(acc << (6 - bits)) & 63])
    return "".join(out)


def decode(text: str):
    """None for any character outside the alphabet; spare bits at the end are dropped."""
    out = bytearray()
    acc = 0
    bits = 0
    for ch in text:
        v = ALPHABET.find(ch)
        if v < 0 or ch == "":
            return None
        acc = ((acc << 6) | v) & 0xFFF
        bits += 6
        if bits >= 8:
            bits -= 8
            out.append((acc >> bits) & 0xFF)
    return bytes(out)
