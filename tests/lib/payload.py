"""Test payload files: made quickly, incompressible, and checked by sha256."""
import hashlib


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def make_file(path, size, seed):
    # Pseudo-random, incompressible, cheap to produce.
    block = hashlib.sha256(str(seed).encode()).digest() * 32768  # 1 MiB
    with open(path, "wb") as f:
        written = 0
        counter = 0
        while written < size:
            n = min(len(block), size - written)
            f.write(block[:n])
            block = block[1:] + bytes([(block[0] + counter) & 0xFF])
            counter += 1
            written += n
