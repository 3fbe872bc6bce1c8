#!/usr/bin/python3
"""The engine's counters endpoint, seen from inside the application namespace of a
running tunnel (the setup of tunnel_netns.py): the bearer check, the exact response
heads, totals that grow by what a download through the tunnel moved, /ping timing the
first flight of real TLS handshakes outside the tunnel, a one-word request line, and an
unfinished head closed without an answer.

usage: counters_netns.py KUVOENGINE
Needs root (namespaces); skipped without it.
"""
import json
import os
import re
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from netns_run import run_in_namespaces  # noqa: E402
import tls_certs  # noqa: E402
import tunnel_netns as tn  # noqa: E402

PORT = 9477
SECRET = "s3cr3t"
BLOB_SIZE = 3 * 1024 * 1024 + 17


def head(status, body):
    return (f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n{body}").encode()


def with_stats(secret, port=PORT):
    doc = tn.document()
    doc["experimental"] = {"stats_api": {"external_controller": f"127.0.0.1:{port}", "secret": secret}}
    return doc


class CountersTest(tn.Test):
    def raw(self, data, timeout=10, port=PORT):
        """Sends the bytes, half-closes, and returns all the engine wrote back."""
        for attempt in (1, 2):
            got = self.h.run(self.app, ["socat", "-t", str(timeout), "-T", str(timeout), "-",
                                        f"TCP:127.0.0.1:{port}"], input=data, capture_output=True, check=False)
            if got.stdout or attempt == 2:
                return got.stdout
            # Seen once on a heavily loaded machine: nothing at all came back. Say so,
            # with what socat saw, and ask once more.
            print(f"note: empty answer to {data[:40]!r} (socat {got.returncode}: {got.stderr!r}); asking again",
                  flush=True)

    def request(self, target, auth=f"Authorization: Bearer {SECRET}"):
        lines = [f"GET {target} HTTP/1.1", "Host: 127.0.0.1"] + ([auth] if auth else [])
        return self.raw(("\r\n".join(lines) + "\r\n\r\n").encode())

    def totals(self):
        got = self.request("/connections")
        m = re.fullmatch(rb'HTTP/1\.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: (\d+)\r\n'
                         rb'Connection: close\r\n\r\n(.*)', got, re.S)
        if not self.check(m and int(m.group(1)) == len(m.group(2)), f"/connections answer {got!r}"):
            return None
        body = json.loads(m.group(2))
        self.check(set(body) == {"uploadTotal", "downloadTotal", "connections", "memory"}
                   and body["connections"] == [] and body["memory"] == 0, f"/connections body {body}")
        return body["uploadTotal"], body["downloadTotal"]

    def run_counters(self):
        with open(f"{self.work}/www/blob.bin", "wb") as f:
            f.write(os.urandom(BLOB_SIZE))
        engine = self.start(self.write_config("stats", with_stats(SECRET)))
        if not self.check(engine.line() == '{"ok":true}', f"start; log:\n{engine.log()}"):
            engine.close()
            return
        self.h.wait_port(self.app, PORT)
        self.check(f"счётчики отдаются на 127.0.0.1:{PORT}" in engine.log(), "no endpoint log line")

        # The bearer line: name in any case and value trimmed; Bearer and the secret exact.
        unauthorized = head("401 Unauthorized", "{}")
        bearer_cases = [
            (None, unauthorized),
            (f"Authorization: Bearer {SECRET}x", unauthorized),
            (f"Authorization: bearer {SECRET}", unauthorized),
            (f"Authorization: Bearer  {SECRET}", unauthorized),
            (f"Authorization : Bearer {SECRET}", unauthorized),
            (f"X-Authorization: Bearer {SECRET}", unauthorized),
            (f"AUTHORIZATION:   Bearer {SECRET}", None),
            (f"aUtHoRiZaTiOn:\tBearer {SECRET} \t ", None),
        ]
        for auth, expected in bearer_cases:
            got = self.request("/nowhere", auth=auth)
            want = expected or head("404 Not Found", "{}")
            self.check(got == want, f"bearer line {auth!r}: {got!r}")
        # Whatever the path, without the bearer.
        for target in ("/connections", "/ping?t=a:1"):
            got = self.request(target, auth=None)
            self.check(got == unauthorized, f"{target} without bearer: {got!r}")
        for args in ([], ["-H", "Authorization: Bearer nope"]):
            got = self.h.run(self.app, ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", *args,
                                        f"http://127.0.0.1:{PORT}/connections"],
                             capture_output=True, text=True, check=False)
            self.check(got.stdout == "401", f"curl {args}: {got.stdout} {got.stderr}")
        got = self.h.run(self.app, ["curl", "-sS", "-i", "-H", f"AUTHORIZATION:   Bearer {SECRET}",
                                    f"http://127.0.0.1:{PORT}/connections"],
                         capture_output=True, check=False)
        self.check(got.stdout.startswith(b"HTTP/1.1 200 OK\r\n") and b'"uploadTotal":' in got.stdout,
                   f"curl with the bearer: {got.stdout!r} {got.stderr!r}")

        path_cases = [
            ("/Connections", head("404 Not Found", "{}")),
            ("/ping", head("200 OK", "[]")),
            ("/ping?t=", head("200 OK", "[]")),
            ("/ping?t=noport,web.kuvo.test:+80,web.kuvo.test:65536", head("200 OK", "[-1,-1,-1]")),
        ]
        for target, expected in path_cases:
            got = self.request(target)
            self.check(got == expected, f"{target[:60]}: {got!r}")
        self.ping()

        # Totals grow by at least what a download through the tunnel moved.
        before = self.totals()
        got = self.h.run(self.app, ["curl", "-4", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                                    "%{size_download} %{size_request}", "http://web.kuvo.test:8000/blob.bin"],
                         capture_output=True, text=True, check=False)
        after = self.totals()
        if self.check(got.returncode == 0 and before and after, f"download: {got.returncode} {got.stderr}"):
            down, up = (int(x) for x in got.stdout.split())
            self.check(down == BLOB_SIZE, f"downloaded {down} bytes")
            print(f"totals: upload +{after[0] - before[0]} (curl sent {up}), "
                  f"download +{after[1] - before[1]} (curl got {down} of body)", flush=True)
            self.check(after[0] - before[0] >= up, f"upload total {before[0]} -> {after[0]}, sent {up}")
            self.check(after[1] - before[1] >= down, f"download total {before[1]} -> {after[1]}, got {down}")

        self.unfinished_head()

        # A reload that keeps the port (what the service does) keeps an endpoint on it:
        # the old server lets go of the port before the new one binds.
        engine.send(json.dumps({"cmd": "reload", "config": self.write_config("same", with_stats(SECRET))}))
        self.check(engine.line() == '{"ok":true}', f"reload onto the same port; log:\n{engine.log()}")
        self.check(self.wait_for(lambda: self.request("/connections").startswith(b"HTTP/1.1 200 OK"), 5),
                   "no endpoint after a reload onto the same port; log:\n" + engine.log()[-2000:])

        # A reload restarts the endpoint with the new document's settings: another port
        # and no secret, so any request is served and a one-word request line is a bad
        # request.
        engine.send(json.dumps({"cmd": "reload", "config": self.write_config("open", with_stats("", PORT + 1))}))
        self.check(engine.line() == '{"ok":true}', f"reload; log:\n{engine.log()}")
        try:
            self.h.wait_port(self.app, PORT + 1, timeout=20)
        except TimeoutError:
            self.check(False, "no endpoint after the reload; log:\n" + engine.log()[-3000:])
            engine.close()
            return
        open_cases = [
            (b"GET\r\n\r\n", head("400 Bad Request", "{}")),
            (b"\r\n\r\n", head("400 Bad Request", "{}")),
            (b"POST /connections?x=1 HTTP/1.1\r\n\r\n", None),
            (f"GET /connections HTTP/1.1\r\nAuthorization: Bearer {SECRET}\r\n\r\n".encode(), None),
        ]
        for data, expected in open_cases:
            got = self.raw(data, port=PORT + 1)
            if expected is None:
                self.check(got.startswith(head("200 OK", "")[:17]) and b'"downloadTotal":' in got,
                           f"{data!r} without a secret: {got!r}")
            else:
                self.check(got == expected, f"{data!r}: {got!r}")

        # The old server no longer accepts.
        self.check(self.wait_for(lambda: not self.h.run(self.app, ["ss", "-H", "-ltn", f"sport = :{PORT}"],
                                                        capture_output=True, text=True).stdout.strip(), 5),
                   "the old endpoint still listens after the reload")

        code = engine.close()
        self.check(code == 0, f"exit code {code}")
        self.expect_clean("end of input")

    def ping_times(self, targets):
        got = self.request("/ping?" + targets)
        m = re.fullmatch(rb'HTTP/1\.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: \d+\r\n'
                         rb'Connection: close\r\n\r\n(\[.*\])', got, re.S)
        if not self.check(m, f"/ping?{targets[:60]}: {got!r}"):
            return []
        return json.loads(m.group(1))

    def ping(self):
        """Real first flights, outside the tunnel, to peers on the web host."""
        certs = tls_certs.make_set(self.work)
        self.h.start(self.out, ["openssl", "s_server", "-accept", f"{tn.WEB}:8443", "-cert", str(certs["selfsigned"][0]),
                                "-key", str(certs["selfsigned"][1]), "-www", "-quiet"],
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Accepts and never says a word.
        self.h.start(self.out, ["/usr/bin/python3", "-c", "import socket, time\n"
                                f"s = socket.create_server(('{tn.WEB}', 8444))\n"
                                "held = [s.accept() for _ in range(8)]\ntime.sleep(600)"])
        # Answers anything with bytes that are not TLS.
        self.h.start(self.out, ["socat", f"TCP-LISTEN:8445,bind={tn.WEB},fork,reuseaddr",
                                "SYSTEM:echo not-tls; sleep 3"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # An address whose SYNs vanish.
        self.h.run(self.out, ["ip", "route", "add", "blackhole", "10.77.5.0/24"])
        for port in (8443, 8444, 8445):
            self.h.wait_port(self.out, port)

        web = tn.WEB
        times = self.ping_times(f"t={web}:8443,{web}:1,10.77.5.5:443,{web}:8444,{web}:8445")
        print(f"/ping: tls, refused, silent, mute, not-tls = {times}", flush=True)
        if self.check(len(times) == 5 and all(isinstance(t, int) for t in times), f"/ping answer {times}"):
            tls, refused, silent, mute, not_tls = times
            self.check(tls >= 0, f"s_server: {tls}")
            self.check(refused >= 0, f"refused port: {refused}")
            self.check(silent == -1, f"silent address: {silent}")
            self.check(mute == -1, f"mute server: {mute}")
            self.check(not_tls >= 0, f"non-TLS answer: {not_tls}")
        # The client's "/sni" suffix is the service's to strip; a name resolves first.
        times = self.ping_times(f"a=1&t=web.kuvo.test:8443,,{web}:8443/web.kuvo.test&t=x:1")
        self.check(len(times) == 2 and times[0] >= 0 and times[1] == -1, f"/ping by name: {times}")
        # At most 64 probes per request.
        times = self.ping_times("t=" + ",".join(f"127.0.0.1:{i}" for i in range(1, 70)))
        self.check(len(times) == 64 and all(isinstance(t, int) for t in times), f"64 probes: {len(times)}")

    def unfinished_head(self):
        # The engine closes a head that stops coming after its read limit, without an answer.
        proc = self.h.start(self.app, ["socat", "-t", "1", "-", f"TCP:127.0.0.1:{PORT}"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(b"GET /connections HTTP/1.1\r\nAuthorization: Bear")
        proc.stdin.flush()
        start = time.monotonic()
        out, closed = b"", False
        while time.monotonic() - start < 30:
            ready, _, _ = select.select([proc.stdout], [], [], 1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    closed = True
                    break
                out += chunk
        elapsed = time.monotonic() - start
        if not closed:
            proc.kill()
        proc.stdin.close()
        proc.wait(timeout=10)
        self.check(closed, "unfinished head still open after 30 s")
        print(f"unfinished head closed after {elapsed:.1f} s", flush=True)
        self.check(out == b"", f"answer to an unfinished head: {out!r}")
        self.check(3 <= elapsed <= 20, f"unfinished head closed after {elapsed:.1f} s")


def main():
    return run_in_namespaces("kuvo-counters-", lambda h, work: CountersTest(h, work, os.path.abspath(sys.argv[1])),
                             CountersTest.run_counters)


if __name__ == "__main__":
    sys.exit(main())
