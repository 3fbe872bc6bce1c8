"""Both ends of the connections a reset of ruled applications is tried on.

    python3 reset_peers.py serve PORT
        An echo server on [::]:PORT (IPv4 too). Each connection first sends its tag as a
        line; when it ends the server prints {"tag": TAG, "end": "eof" | ERRNO NAME}.
        Prints {"listening": PORT} once it accepts.

    PROGRAM reset_peers.py hold TAG [NAME=HOST,PORT ...] [--local] [--silent]
        Holds one connection per NAME to the server, each announced as "TAG-NAME" (with
        --silent nothing is sent: the peer may be any server that waits for a request);
        with --local also a listener on 127.0.0.1 and a loopback connection to it. PROGRAM is
        whatever python3 the test wants the system to see (a ruled copy, or not). Prints
        {"ready": [NAMES]}, then answers lines on standard input:
          probe          → {NAME: "data" | ERRNO NAME | "eof", ...} for every connection,
                           "listener" included with --local
          reopen NAME LABEL → the connection made anew, announced as "TAG-LABEL";
                           {"reopened": NAME}
          fetch URL      → a GET on a new connection; {"fetched": STATUS | ERROR TEXT}

For the tests, Lines reads such a program's JSON lines and Holder drives a holder.
Every wait here is bounded, so that a fault fails the test instead of hanging it.
"""
import errno
import json
import queue
import socket
import subprocess
import sys
import threading
import urllib.request

LIMIT = 5  # seconds any single wait may take


def say(value):
    print(json.dumps(value), flush=True)


def error_name(e):
    return errno.errorcode.get(e.errno, str(e.errno)) if e.errno else type(e).__name__


def serve(port):
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    listener.bind(("::", port))
    listener.listen(64)
    lock = threading.Lock()

    def echo(conn):
        tag, end = "?", "eof"
        try:
            reader = conn.makefile("rb")
            tag = reader.readline().decode().strip()
            while True:
                data = conn.recv(1024)
                if not data:
                    break
                conn.sendall(data)
        except OSError as e:
            end = error_name(e)
        with lock:
            say({"tag": tag, "end": end})
        conn.close()

    say({"listening": port})
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=echo, args=(conn,), daemon=True).start()


def connect(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(LIMIT)
    s.connect((host, port))
    return s


def probe(s, peer=None):
    """Whether the connection still carries a byte each way (to the echo server, or
    through to `peer`, the other end of a loopback connection)."""
    # A socket with a time limit waits for readability first: looked at without one.
    s.settimeout(0)
    try:
        if s.recv(1) == b"":
            return "eof"
        return "unexpected data"
    except BlockingIOError:
        pass
    except OSError as e:
        return error_name(e)
    finally:
        s.settimeout(LIMIT)
    try:
        s.sendall(b"x")
        got = (peer or s).recv(1)
        return "data" if got == b"x" else f"got {got!r}"
    except OSError as e:
        return error_name(e)


def hold(tag, specs, local, silent):
    targets, conns = {}, {}
    for spec in specs:
        name, _, where = spec.partition("=")
        host, _, port = where.rpartition(",")
        targets[name] = (host, int(port))

    def open_one(name, label):
        s = connect(*targets[name])
        if not silent:
            s.sendall(f"{tag}-{label}\n".encode())
        conns[name] = s

    for name in targets:
        open_one(name, name)
    if local:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(LIMIT)
        client = connect("127.0.0.1", listener.getsockname()[1])
        server, _ = listener.accept()
        server.settimeout(LIMIT)
    say({"ready": list(targets)})
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["probe"]:
            result = {name: probe(s) for name, s in conns.items()}
            if local:
                result["loopback"] = probe(client, server)
                try:
                    fresh = connect("127.0.0.1", listener.getsockname()[1])
                    accepted, _ = listener.accept()
                    result["listener"] = "data" if fresh and accepted else "none"
                    fresh.close()
                    accepted.close()
                except OSError as e:
                    result["listener"] = error_name(e)
            say(result)
        elif words[:1] == ["reopen"]:
            conns.pop(words[1]).close()
            open_one(words[1], words[2])
            say({"reopened": words[1]})
        elif words[:1] == ["fetch"]:
            try:
                # Straight to the server, whatever proxy the environment names.
                opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
                with opener.open(words[1], timeout=LIMIT) as reply:
                    say({"fetched": reply.status})
            except OSError as e:
                say({"fetched": str(e)})


class Lines:
    """The JSON lines of a process, read as they come."""

    def __init__(self, proc):
        self.proc, self.seen, self._queue = proc, [], queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(json.loads(line))

    def next(self, timeout=2 * LIMIT):
        """The next line, None when none comes in time."""
        try:
            value = self._queue.get(timeout=timeout)
        except queue.Empty:
            return None
        self.seen.append(value)
        return value

    def drain(self):
        """Every line so far."""
        while not self._queue.empty():
            self.seen.append(self._queue.get())
        return self.seen


class Holder(Lines):
    """A holding program started with `argv` (its program, this file, "hold", ...)."""

    def __init__(self, argv, start=subprocess.Popen):
        super().__init__(start(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        self.ready = self.next()

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.next()

    def close(self):
        """Ends the program by closing its input."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(2 * LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]))
    else:
        args = sys.argv[3:]
        hold(sys.argv[2], [a for a in args if not a.startswith("--")], "--local" in args, "--silent" in args)


if __name__ == "__main__":
    main()
