#!/usr/bin/python3
"""A stand-in for the engine's counters endpoint on 127.0.0.1, for the control client's
tests. It prints its port, then one JSON line per request: the request target and the
Authorization header's value exactly as received (null when absent). It ends when its
standard input does, so that it never outlives the test that started it.

The bearer secret picks the reply (any other secret gets 401):
  object        /connections: {"uploadTotal":1,"downloadTotal":2,"connections":[],"memory":0}
  upload-only   /connections: {"uploadTotal":5}
  pair          /connections: [3,4]
  negative      /connections: {"uploadTotal":-1,"downloadTotal":2}
  twice         /connections: {"uploadTotal":1,"uploadTotal":2}
  exact-limit   /connections: [6,7] padded with blanks to exactly 10,485,760 bytes
  over-limit    /connections: the same plus one byte
  status-500    /connections: 500 with a readable body
  ping          /ping: one value per target, 10 plus its position, at most 64 targets
  three         /ping: one value more than there were targets
"""
import json
import os
import socket
import sys
import threading

LIMIT = 10 * 1024 * 1024
TOTALS = {
    "object": '{"uploadTotal":1,"downloadTotal":2,"connections":[],"memory":0}',
    "upload-only": '{"uploadTotal":5}',
    "pair": "[3,4]",
    "negative": '{"uploadTotal":-1,"downloadTotal":2}',
    "twice": '{"uploadTotal":1,"uploadTotal":2}',
    "exact-limit": "[6,7]".ljust(LIMIT),
    "over-limit": "[6,7]".ljust(LIMIT + 1),
    "status-500": "[1,1]",
}
OUT = threading.Lock()


def answer(conn):
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        lines = head.decode("utf-8", "replace").split("\r\n")
        target = lines[0].split(" ")[1]
        auth = next((line.split(":", 1)[1][1:] for line in lines[1:] if line.lower().startswith("authorization:")),
                    None)
        with OUT:
            print(json.dumps({"target": target, "authorization": auth}), flush=True)
        secret = auth[len("Bearer "):] if auth and auth.startswith("Bearer ") else None
        path, _, query = target.partition("?")
        status, body = "401 Unauthorized", "{}"
        if path == "/connections" and secret in TOTALS:
            status = "500 Internal Server Error" if secret == "status-500" else "200 OK"
            body = TOTALS[secret]
        elif path == "/ping" and secret in ("ping", "three"):
            items = next((p[2:] for p in query.split("&") if p.startswith("t=")), "")
            values = [10 + i for i, t in enumerate(t for t in items.split(",") if t)][:64]
            if secret == "three":
                values.append(1)
            status, body = "200 OK", json.dumps(values)
        data = body.encode()
        conn.sendall(f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n"
                     f"Connection: close\r\n\r\n".encode() + data)


def end_with_input():
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    threading.Thread(target=end_with_input, daemon=True).start()
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
