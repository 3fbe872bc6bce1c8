#!/usr/bin/python3
"""A Salamander relay for tests: datagrams from clients on LISTEN_ADDR:LISTEN_PORT are
decoded (8 salt bytes, then the packet XORed with BLAKE2b-256(password ‖ salt) repeated)
and sent on plain to UPSTREAM_ADDR:UPSTREAM_PORT; the upstream's answers go back encoded
with a fresh salt. Datagrams shorter than 9 bytes are dropped. Prints "ready" once bound;
ends on SIGTERM. One upstream socket per client address.

usage: salamander_relay.py LISTEN_ADDR LISTEN_PORT UPSTREAM_ADDR UPSTREAM_PORT PASSWORD
"""
import hashlib
import os
import select
import signal
import socket
import sys

SALT = 8


def xor_with_key(data, password, salt):
    key = hashlib.blake2b(password + salt, digest_size=32).digest()
    stream = (key * (len(data) // len(key) + 1))[:len(data)]
    return (int.from_bytes(data, "big") ^ int.from_bytes(stream, "big")).to_bytes(len(data), "big")


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    listen = (sys.argv[1], int(sys.argv[2]))
    upstream = (sys.argv[3], int(sys.argv[4]))
    password = sys.argv[5].encode()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(listen)
    print("ready", flush=True)
    clients = {}  # upstream socket → client address
    by_client = {}
    while True:
        readable, _, _ = select.select([front, *clients], [], [])
        for s in readable:
            if s is front:
                data, client = front.recvfrom(65535)
                if len(data) <= SALT:
                    continue
                plain = xor_with_key(data[SALT:], password, data[:SALT])
                up = by_client.get(client)
                if up is None:
                    up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    up.connect(upstream)
                    by_client[client] = up
                    clients[up] = client
                up.send(plain)
            else:
                data = s.recv(65535)
                salt = os.urandom(SALT)
                front.sendto(salt + xor_with_key(data, password, salt), clients[s])


if __name__ == "__main__":
    sys.exit(main())
