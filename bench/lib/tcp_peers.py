#!/usr/bin/python3
"""The TCP peers of the engine benchmark, each run inside a namespace:

    tcp_peers.py serve PORT
        echoes every connection's bytes back until the client closes it
    tcp_peers.py setup COUNT PORT ADDR...
        COUNT rounds of one new connection to each ADDR (the order alternates, so both
        see the same machine load); per connection, the time from the first write to
        the first read of the echo, after the connect, and then the time of a second
        echo on the now established connection. One JSON line:
        {"setup": {ADDR: [ns...]}, "again": {ADDR: [ns...]}}
    tcp_peers.py hold COUNT WAVE ADDR PORT
        opens COUNT connections in waves of WAVE (a wave's connects run at once, and
        every one is echoed before the next wave starts), prints {"held": COUNT}, keeps
        them until standard input closes, then checks that each one still echoes and
        prints {"alive": N}

Errors end the program with one JSON line {"error": "..."} and exit code 1.
"""
import json
import os
import selectors
import socket
import sys
import time

MESSAGE = b"k" * 64
TIMEOUT = 10.0


def serve(port):
    # A plain epoll loop: the less the server costs per connection, the less of it
    # lands in the set-up figures (on the tunnel path the server accepts only after
    # the client's connect has returned).
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", port))
    listener.listen(1024)
    listener.setblocking(False)
    sel = selectors.EpollSelector()
    sel.register(listener, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            sock = key.fileobj
            if sock is listener:
                try:
                    conn, _ = listener.accept()
                except BlockingIOError:
                    continue
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn.setblocking(False)
                sel.register(conn, selectors.EVENT_READ)
                continue
            try:
                data = sock.recv(65536)
                if data:
                    # Answers are small; a full send buffer is not expected here.
                    sock.sendall(data)
                    continue
            except OSError:
                pass
            sel.unregister(sock)
            sock.close()


def read_exact(sock, size):
    got = b""
    while len(got) < size:
        part = sock.recv(size - len(got))
        if not part:
            raise ConnectionError(f"closed after {len(got)} of {size} bytes")
        got += part
    return got


def setup(count, port, addrs):
    setup_ns = {addr: [] for addr in addrs}
    again_ns = {addr: [] for addr in addrs}
    for i in range(count):
        for addr in addrs if i % 2 == 0 else reversed(addrs):
            try:
                sock = socket.create_connection((addr, port), timeout=TIMEOUT)
            except OSError as e:
                raise OSError(f"connection {i} to {addr}: connect: {e}") from None
            with sock:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                try:
                    start = time.perf_counter_ns()
                    sock.sendall(MESSAGE)
                    first = sock.recv(len(MESSAGE))
                    end = time.perf_counter_ns()
                    if not first:
                        raise ConnectionError("closed without an answer")
                    read_exact(sock, len(MESSAGE) - len(first))
                    again = time.perf_counter_ns()
                    sock.sendall(MESSAGE)
                    read_exact(sock, len(MESSAGE))
                    again_end = time.perf_counter_ns()
                except OSError as e:
                    raise OSError(f"connection {i} to {addr}: echo: {e}") from None
                setup_ns[addr].append(end - start)
                again_ns[addr].append(again_end - again)
    print(json.dumps({"setup": setup_ns, "again": again_ns}), flush=True)


def open_wave(addr, port, size):
    """Starts size connects at once; returns the sockets once all are connected."""
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(size):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex((addr, port))
        sel.register(sock, selectors.EVENT_WRITE)
        socks.append(sock)
    pending = len(socks)
    deadline = time.monotonic() + TIMEOUT
    while pending:
        events = sel.select(max(0.0, deadline - time.monotonic()))
        if not events:
            raise TimeoutError(f"{pending} of {size} connects unfinished after {TIMEOUT} s")
        for key, _ in events:
            err = key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                raise OSError(err, f"connect: {os.strerror(err)}")
            sel.unregister(key.fileobj)
            pending -= 1
    sel.close()
    for sock in socks:
        sock.setblocking(True)
        sock.settimeout(TIMEOUT)
    return socks


def echo_all(socks):
    for sock in socks:
        sock.sendall(MESSAGE)
    for sock in socks:
        read_exact(sock, len(MESSAGE))


def hold(count, wave, addr, port):
    socks = []
    while len(socks) < count:
        try:
            batch = open_wave(addr, port, min(wave, count - len(socks)))
            echo_all(batch)
        except OSError as e:
            raise OSError(f"wave after {len(socks)} connections: {e}") from None
        socks += batch
    print(json.dumps({"held": len(socks)}), flush=True)
    sys.stdin.read()
    alive = 0
    for sock in socks:
        try:
            echo_all([sock])
            alive += 1
        except OSError:
            pass
    print(json.dumps({"alive": alive}), flush=True)
    for sock in socks:
        sock.close()


def main(argv):
    try:
        if argv[1] == "serve":
            serve(int(argv[2]))
        elif argv[1] == "setup":
            setup(int(argv[2]), int(argv[3]), argv[4:])
        elif argv[1] == "hold":
            hold(int(argv[2]), int(argv[3]), argv[4], int(argv[5]))
        else:
            raise ValueError(f"unknown mode {argv[1]}")
    except (OSError, ValueError) as e:
        print(json.dumps({"error": str(e)}), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
