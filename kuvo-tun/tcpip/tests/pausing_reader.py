#!/usr/bin/python3
"""Readers for the kernel-peer tests.

    pausing_reader.py connect HOST PORT   read 1 MiB, pause 5 s, read to the end; print sha256
    pausing_reader.py listen HOST PORT    accept one connection, the same; print sha256
    pausing_reader.py idle HOST PORT      connect and wait; print "reset", "eof" or "timeout"
"""
import hashlib
import socket
import sys
import time

PAUSE_S = 5
FIRST = 1024 * 1024


def drain(sock):
    h = hashlib.sha256()
    got = 0
    while got < FIRST:
        chunk = sock.recv(min(65536, FIRST - got))
        if not chunk:
            break
        h.update(chunk)
        got += len(chunk)
    time.sleep(PAUSE_S)
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        h.update(chunk)
    return h.hexdigest()


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "connect":
        with socket.create_connection((host, port)) as s:
            print(drain(s))
    elif mode == "listen":
        with socket.socket() as ls:
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ls.bind((host, port))
            ls.listen(1)
            conn, _ = ls.accept()
            with conn:
                print(drain(conn), flush=True)
    elif mode == "idle":
        with socket.create_connection((host, port)) as s:
            s.settimeout(20)
            try:
                data = s.recv(1)
                print("eof" if not data else "data")
            except ConnectionResetError:
                print("reset")
            except socket.timeout:
                print("timeout")
    return 0


if __name__ == "__main__":
    sys.exit(main())
