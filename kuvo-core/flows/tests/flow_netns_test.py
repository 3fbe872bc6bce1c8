#!/usr/bin/python3
"""The engine's flow tasks behind a real TUN device, with real applications.

Namespace "app" holds the TUN device driven by the flow harness (the packet path with
the engine's TCP and UDP flow tasks); namespace "up" holds dnsmasq, which knows the
test names, and the servers. An application asks the engine's DNS for a name, gets a
fake address routed into the TUN device, and connects to it; the flow turns the fake
address back into the name, resolves it through dnsmasq and connects directly over the
veth pair.

    flow_netns_test.py HARNESS
"""

import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "lib"))
from netns import Harness  # noqa: E402

SLACK = 4  # waits are bounds against hangs, not measurements
TUN_ADDR = "10.201.0.1/24"
UP_A, UP_B = "10.203.0.1/24", "10.203.0.2/24"
UPSTREAM = "10.203.0.2"
FAKE_POOL = "198.18.0.0/15"
ELSEWHERE_DNS = "192.0.2.53"  # any address on port 53 is answered by the engine
# A real address of the upstream namespace that applications reach through the TUN
# device; the engine's sockets, bound to the uplink, take the second route.
ROUTED = "10.204.0.2"
SLOW_DNS = "10.203.0.3"  # answers names under slow.test after a second, never silent.test
BIG_TXT = ["%d" % i + "x" * 250 for i in range(8)]

# Reads until the client's end of data, then answers with the digest and closes: the
# answer can only come after a half-close has reached the server.
DIGEST_SERVER = r"""
import hashlib, socket, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], int(sys.argv[2])))
srv.listen(4)
while True:
    c, _ = srv.accept()
    h = hashlib.sha256()
    while True:
        b = c.recv(65536)
        if not b:
            break
        h.update(b)
    c.sendall(h.hexdigest().encode())
    c.close()
"""

# Sends a payload, shuts its sending side, prints what comes back until the end.
HALF_CLOSE_CLIENT = r"""
import socket, sys
payload = bytes(range(256)) * int(sys.argv[3])
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
s.sendall(payload)
s.shutdown(socket.SHUT_WR)
got = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    got += b
print(got.decode())
"""

# Sends a quarter of a MiB, then closes with a reset (linger zero).
RESET_SERVER = r"""
import socket, struct, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], int(sys.argv[2])))
srv.listen(4)
while True:
    c, _ = srv.accept()
    c.sendall(b"r" * 262144)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
"""

# Reads until the end; prints how many bytes came and how the stream ended.
READ_ALL_CLIENT = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
n = 0
try:
    while True:
        b = s.recv(65536)
        if not b:
            print(n, "eof")
            break
        n += len(b)
except ConnectionResetError:
    print(n, "reset")
"""

# Sends one datagram on a connected UDP socket and reports what the application sees.
UDP_CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
s.connect((sys.argv[1], int(sys.argv[2])))
s.send(b"hello")
try:
    s.recv(2048)
    print("reply")
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("timeout")
"""

# Three A queries written in one go on one TCP connection; prints the answers' ids in
# the order they came.
DNS_TCP_PIPELINE = r"""
import socket, struct, sys
def query(qid, name):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\0" + struct.pack(">HH", 1, 1)
    return struct.pack(">H", len(q)) + q
s = socket.create_connection((sys.argv[1], 53), timeout=20)
s.sendall(b"".join(query(i, n) for i, n in ((0x1111, "web.test"), (0x2222, "a.web.test"), (0x3333, "b.web.test"))))
def exact(n):
    got = b""
    while len(got) < n:
        b = s.recv(n - len(got))
        if not b:
            raise SystemExit("closed early")
        got += b
    return got
ids = []
for _ in range(3):
    (size,) = struct.unpack(">H", exact(2))
    answer = exact(size)
    ids.append("%04x/%d" % (struct.unpack(">H", answer[:2])[0], struct.unpack(">H", answer[6:8])[0]))
print(" ".join(ids))
"""

# Fetches a URL with Python's own client (not curl) and prints the status.
PY_GET = r"""
import sys, urllib.request
print(urllib.request.urlopen(sys.argv[1], timeout=20).status)
"""

# The upstream behind dnsmasq for slow.test (a TXT answer a second late, each query on
# its own timer) and silent.test (nothing).
SLOW_DNS_SERVER = r"""
import socket, struct, sys, threading
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
def name_of(q):
    i, labels = 12, []
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode())
        i += 1 + q[i]
    return ".".join(labels).lower(), i + 5
def answer(q, peer):
    _, end = name_of(q)
    txt = b"\x02ok"
    r = q[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0) + q[12:end]
    r += b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 60, len(txt)) + txt
    s.sendto(r, peer)
while True:
    q, peer = s.recvfrom(4096)
    name, _ = name_of(q)
    if name.endswith("slow.test"):
        threading.Timer(1.0, answer, (q, peer)).start()
"""

# Seventy TXT queries for different names from one socket; prints, per answer, its
# query number and the seconds since the first send. The first goes alone: the session
# looks up its process before it reads, and meanwhile the stack keeps only 64 datagrams.
SEVENTY_QUERIES = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
start = time.monotonic()
for i in range(70):
    q = struct.pack(">HHHHHH", 0x4000 + i, 0x0100, 1, 0, 0, 0)
    for label in ("q%d" % i, "slow", "test"):
        q += bytes([len(label)]) + label.encode()
    q += b"\0" + struct.pack(">HH", 16, 1)
    s.sendto(q, (sys.argv[1], 53))
    time.sleep(0.3 if i == 0 else 0.001)
try:
    while True:
        r = s.recv(4096)
        print(struct.unpack(">H", r[:2])[0] - 0x4000, "%.2f" % (time.monotonic() - start))
except socket.timeout:
    pass
"""


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.items.append(what)


def main():
    harness = sys.argv[1]
    f = Failures()
    with Harness() as h, tempfile.TemporaryDirectory() as work:
        app, up = h.namespace("app"), h.namespace("up")
        h.veth(app, UP_A, up, UP_B)
        h.run(app, ["ip", "tuntap", "add", "dev", "ktun0", "mode", "tun"])
        h.run(app, ["ip", "addr", "add", TUN_ADDR, "dev", "ktun0"])
        h.run(app, ["ip", "link", "set", "ktun0", "up"])
        for net in (FAKE_POOL, "192.0.2.0/24", ROUTED + "/32"):
            h.run(app, ["ip", "route", "add", net, "dev", "ktun0"])
        h.run(app, ["ip", "route", "add", ROUTED + "/32", "via", UPSTREAM, "dev", "veth0", "metric", "100"])
        h.run(up, ["ip", "addr", "add", ROUTED + "/32", "dev", "veth1"])
        h.resolver(app, ["10.201.0.2"])

        h.run(up, ["ip", "addr", "add", SLOW_DNS + "/32", "dev", "veth1"])
        h.start(up, ["/usr/bin/python3", "-c", SLOW_DNS_SERVER, SLOW_DNS])
        h.start(up, ["dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                     "--listen-address=" + UPSTREAM, "--address=/web.test/" + UPSTREAM,
                     "--server=/slow.test/" + SLOW_DNS, "--server=/silent.test/" + SLOW_DNS,
                     "--edns-packet-max=4096", "--txt-record=big.test," + ",".join(BIG_TXT),
                     "--pid-file=" + os.path.join(work, "dnsmasq.pid")])
        h.start(up, ["/usr/bin/python3", "-c", DIGEST_SERVER, UPSTREAM, "9100"])
        for port in (9200, 9300, 9400):
            h.start(up, ["/usr/bin/python3", "-m", "http.server", str(port), "--bind", "0.0.0.0", "--directory", work])
        h.start(up, ["/usr/bin/python3", "-c", RESET_SERVER, UPSTREAM, "9500"])
        for port in (9100, 9200, 9300, 9400, 9500):
            h.wait_port(up, port, timeout=5 * SLACK)
        h.wait_port(up, 53, proto="udp", timeout=5 * SLACK)

        log_path = os.path.join(work, "harness.log")
        with open(log_path, "w") as log:
            env = dict(os.environ, KUVO_LOG="trace")
            proc = h.start(app, [harness, "--tun", "ktun0", "--addr", TUN_ADDR, "--resolver", UPSTREAM,
                                 "--uplink", "veth0"], stderr=log, env=env)
            deadline = time.monotonic() + 5 * SLACK
            while "ready" not in open(log_path).read():
                if time.monotonic() > deadline or proc.poll() is not None:
                    print(open(log_path).read())
                    return 1
                time.sleep(0.02)

            def dig(server, name):
                r = h.run(app, ["dig", "+short", "+time=2", "+tries=2", "@" + server, name],
                          capture_output=True, text=True, check=False, timeout=30 * SLACK)
                return r.stdout.strip()

            fake = dig("10.201.0.2", "web.test")
            f.check(fake.startswith("198.18.") or fake.startswith("198.19."),
                    f"the engine hands out a fake address for web.test ({fake!r})")
            elsewhere = dig(ELSEWHERE_DNS, "web.test")
            f.check(elsewhere == fake, f"port 53 of any address is the engine's DNS ({elsewhere!r})")

            def totals():
                before = open(log_path).read().count("totals ")
                proc.send_signal(signal.SIGUSR1)
                deadline = time.monotonic() + 5 * SLACK
                while time.monotonic() < deadline:
                    lines = [ln for ln in open(log_path).read().splitlines() if ln.startswith("totals ")]
                    if len(lines) > before:
                        return tuple(int(v) for v in lines[-1].split()[1:])
                    time.sleep(0.02)
                return (-1, -1)

            for repeat in (1, 4096):
                start_totals = totals()
                r = h.run(app, ["/usr/bin/python3", "-c", HALF_CLOSE_CLIENT, fake, "9100", str(repeat)],
                          capture_output=True, text=True, check=False, timeout=60 * SLACK)
                want = hashlib.sha256(bytes(range(256)) * repeat).hexdigest()
                f.check(r.stdout.strip() == want,
                        f"{256 * repeat} bytes to the fake address reach the server, which answers after the "
                        f"half-close ({r.stdout.strip()[:16]!r} {r.stderr.strip()[-200:]!r})")
                # A flow to a fake address is not sniffed: every byte counts, the digest back too.
                up, down = (b - a for a, b in zip(start_totals, totals()))
                f.check((up, down) == (256 * repeat, 64), f"the totals grow by exactly the flow's bytes ({up} {down})")

            def run(argv):
                return h.run(app, argv, capture_output=True, text=True, check=False, timeout=60 * SLACK)

            def curl(url, *extra):
                r = run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(10 * SLACK),
                         *extra, url])
                return r.returncode, r.stdout.strip(), r.stderr.strip()

            for server in ("10.201.0.2", ELSEWHERE_DNS):
                tcp_dig = run(["dig", "+tcp", "+short", "+time=5", "@" + server, "web.test"]).stdout.strip()
                f.check(tcp_dig == fake, f"dig over TCP to {server} gets the same fake address ({tcp_dig!r})")
            ids = run(["/usr/bin/python3", "-c", DNS_TCP_PIPELINE, "10.201.0.2"])
            f.check(ids.stdout.split() == ["1111/1", "2222/1", "3333/1"],
                    f"pipelined TCP queries are answered in order ({ids.stdout.strip()!r} {ids.stderr[-200:]!r})")

            def dig_txt(*opts):
                return run(["dig", "+time=5", "+tries=1", "+ignore", *opts, "@10.201.0.2", "TXT", "big.test"]).stdout
            small, large = dig_txt("+noedns"), dig_txt("+bufsize=4096")
            f.check(" tc " in small.split("flags:")[1].split(";")[0] + " ",
                    f"a large TXT answer is truncated for a 512-byte client ({small[:300]!r})")
            f.check(" tc " not in large.split("flags:")[1].split(";")[0] + " " and all(t in large for t in BIG_TXT),
                    f"and whole for a client with a 4096-byte buffer ({large[:300]!r})")

            seventy = run(["/usr/bin/python3", "-c", SEVENTY_QUERIES, "10.201.0.2"])
            answers = [line.split() for line in seventy.stdout.split("\n") if line.strip()]
            f.check(sorted(int(a[0]) for a in answers) == list(range(70)),
                    f"seventy queries from one socket are all answered ({sorted(int(a[0]) for a in answers)})")
            f.check(sum(1 for a in answers if float(a[1]) < 1.8) <= 64,
                    "no more than 64 are answered before the earlier ones finish")
            silent = run(["/usr/bin/python3", "-c", UDP_CLIENT.replace("b\"hello\"", "bytes.fromhex('abcd01000001000000000000036f6e650673696c656e7404746573740000010001')"),
                          "10.201.0.2", "53"])
            f.check(silent.stdout.strip() == "timeout", f"a query to a silent upstream gets no reply ({silent.stdout.strip()!r})")

            rc, code, err = curl("http://web.test:9400/")
            f.check(rc == 0 and code == "200", f"curl by name through the fake address gets the page ({rc} {code} {err})")
            # Sniffing names flows to a real address only; a fake one already has its name.
            rc, code, err = curl(f"http://{ROUTED}:9400/")
            f.check(rc == 0 and code == "200", f"curl to a routed address gets the page ({rc} {code} {err})")
            rc, code, err = curl(f"http://{ROUTED}:9400/", "-H", "Host: blocked.test")
            f.check(rc != 0 and "reset" in err.lower(), f"a sniffed Host of a rejected name resets the flow ({rc} {err})")
            rc, code, err = curl("https://blocked.test:9400/", "-k", "--resolve", f"blocked.test:9400:{ROUTED}")
            f.check(rc != 0 and "reset" in err.lower(), f"a sniffed TLS server name of a rejected name resets ({rc} {err})")

            rc, code, err = curl(f"http://{fake}:9200/")
            f.check(rc != 0 and "reset" in err.lower(), f"a reject rule resets TCP ({rc} {err})")
            udp = run(["/usr/bin/python3", "-c", UDP_CLIENT, fake, "9200"])
            f.check(udp.stdout.strip() == "refused", f"a reject rule refuses UDP ({udp.stdout.strip()!r} {udp.stderr[-200:]!r})")

            rc, code, err = curl(f"http://{fake}:9300/")
            f.check(rc != 0 and "reset" in err.lower(), f"the process rule catches curl ({rc} {err})")
            py = run(["/usr/bin/python3", "-c", PY_GET, f"http://{fake}:9300/"])
            f.check(py.stdout.strip() == "200", f"the process rule lets python through ({py.stdout.strip()!r} {py.stderr[-200:]!r})")

            reset = run(["/usr/bin/python3", "-c", READ_ALL_CLIENT, fake, "9500"])
            f.check(reset.stdout.strip().endswith("reset"),
                    f"an upstream reset mid-transfer reaches the application as a reset ({reset.stdout.strip()!r})")

            text = open(log_path).read()
            f.check("через direct" in text and "web.test:9100" in text and "web.test:9400" in text,
                    "the flows name the target by its name and go direct")
            f.check("→ web.test:9200: отказ по правилам (None)" in text, "the UDP refusal was the rule's")
            f.check("DNS: one.silent.test: не ответил резолвер Local" in text,
                    "the silent upstream's query has its debug line")
            f.check("приложение закончило" in text and "нода закончила" in text,
                    "both halves of the flow ended on their own")

            proc.terminate()
        if f.items:
            print(open(log_path).read())
    print(f"{len(f.items)} failed" if f.items else "all passed")
    return 1 if f.items else 0


if __name__ == "__main__":
    sys.exit(main())
