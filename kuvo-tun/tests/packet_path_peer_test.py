#!/usr/bin/python3
"""The packet path with applications and tools as its users.

Namespace "app" holds a TUN device driven by the packet-path harness (an instance's
run task and stack task with the test relay flow); applications there reach
10.202.0.0/16 through the TUN device, and the relay flow carries each connection and
session over a veth pair to the real server in namespace "up" (10.203.0.2, same port).

    packet_path_peer_test.py HARNESS {transfers|admission|filters|resets|stats}
"""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "lib"))
from netns import Harness  # noqa: E402
from payload import make_file, sha256_file  # noqa: E402

# Waits are bounds against hangs, not measurements.
SLACK = 4

MTU = 1420
TUN_ADDR = "10.201.0.1/24"
TUN_DNS = "10.201.0.2"      # the tunnel address + 1
TARGET = "10.202.0.2"       # routed into the TUN device
UP_A, UP_B = "10.203.0.1/24", "10.203.0.2/24"
UPSTREAM = "10.203.0.2"
SPOOFED = "10.201.0.50"     # a source no socket owns: the answers to it fall on the floor
HOLD_PORT = 9500            # the relay flow keeps these connections without an upstream
REFUSED_UDP_PORT = 9
MAX_CONNECTIONS = 512


class Setup:
    def __init__(self, h, harness, workdir, env=None, events=True, tun_addr=TUN_ADDR, routed="10.202.0.0/16",
                 offload=True):
        self.h = h
        self.work = workdir
        self.app = h.namespace("app")
        self.up = h.namespace("up")
        h.veth(self.app, UP_A, self.up, UP_B)
        for ns, dev in ((self.app, "veth0"), (self.up, "veth1")):
            h.run(ns, ["ip", "link", "set", dev, "mtu", str(MTU)])
        h.run(self.app, ["ip", "tuntap", "add", "dev", "ktun0", "mode", "tun"])
        h.run(self.app, ["ip", "addr", "add", tun_addr, "dev", "ktun0", *(["nodad"] if ":" in tun_addr else [])])
        h.run(self.app, ["ip", "link", "set", "ktun0", "mtu", str(MTU), "up"])
        h.run(self.app, ["ip", "route", "add", routed, "dev", "ktun0"])
        self.log_path = os.path.join(workdir, "harness.log")
        self.log = open(self.log_path, "w")
        full_env = dict(os.environ)
        full_env.pop("KUVO_STATS", None)
        full_env["KUVO_LOG"] = "debug"
        full_env.update(env or {})
        self.harness = h.start(self.app, [harness, "--tun", "ktun0", "--addr", tun_addr, "--mtu", str(MTU),
                                          "--upstream", UPSTREAM, *(["--events"] if events else []),
                                          *([] if offload else ["--no-offload"])],
                               stderr=self.log, env=full_env)
        deadline = time.monotonic() + 5 * SLACK
        while "ready" not in self.harness_log():
            if time.monotonic() > deadline or self.harness.poll() is not None:
                raise RuntimeError("harness did not start:\n" + self.harness_log())
            time.sleep(0.02)

    def harness_log(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_log(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout * SLACK
        while time.monotonic() < deadline:
            if predicate(self.harness_log()):
                return True
            time.sleep(0.05)
        return predicate(self.harness_log())

    def app_run(self, argv, timeout=120 * SLACK, **kw):
        return self.h.run(self.app, argv, timeout=timeout, **kw)

    def app_python(self, script, *args, timeout=60 * SLACK, **kw):
        return self.app_run(["/usr/bin/python3", "-c", script, *args], timeout=timeout, capture_output=True,
                            text=True, check=False, **kw)

    def serve(self, argv, port, proto="tcp", **kw):
        proc = self.h.start(self.up, argv, **kw)
        self.h.wait_port(self.up, port, proto=proto, timeout=5 * SLACK)
        return proc


class Failures:
    def __init__(self):
        self.items = []
        self.passed = 0

    def check(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if ok:
            self.passed += 1
        else:
            self.items.append(what)


# --- transfers ---------------------------------------------------------------------

SERVER_SHUTS_FIRST = r"""
import hashlib, socket, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], int(sys.argv[2])))
srv.listen(1)
print("listening", flush=True)
c, _ = srv.accept()
c.sendall(b"x" * 1000000)
c.shutdown(socket.SHUT_WR)
h = hashlib.sha256()
while True:
    b = c.recv(65536)
    if not b:
        break
    h.update(b)
print(h.hexdigest(), flush=True)
"""

CLIENT_AFTER_EOF = r"""
import hashlib, socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
got = 0
while True:
    b = s.recv(65536)
    if not b:
        break
    got += len(b)
data = bytes(range(256)) * 8192
s.sendall(data)
s.shutdown(socket.SHUT_WR)
print(got, hashlib.sha256(data).hexdigest())
"""


def transfers(s, f):
    big = os.path.join(s.work, "big.bin")
    make_file(big, 64 * 1024 * 1024, 1)
    want = sha256_file(big)

    # curl fetches a large file: bytes from the flow to the application.
    www = s.serve(["/usr/bin/python3", "-m", "http.server", "8000", "--bind", UPSTREAM, "--directory", s.work],
                  8000, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    got = os.path.join(s.work, "got.bin")
    r = s.app_run(["curl", "-sS", "--max-time", str(60 * SLACK), "-o", got, f"http://{TARGET}:8000/big.bin"],
                  check=False)
    f.check(r.returncode == 0 and sha256_file(got) == want, "curl 64 MiB download intact")
    os.unlink(got)
    www.terminate()

    # The application half-closes first: the server answers after our FIN.
    hs = s.serve(["socat", "TCP-LISTEN:9001,reuseaddr", "EXEC:sha256sum"], 9001)
    with open(big, "rb") as stdin:
        r = s.app_run(["socat", "-t", "30", "-", f"TCP:{TARGET}:9001"], stdin=stdin, capture_output=True,
                      check=False)
    hs.wait(timeout=30 * SLACK)
    f.check(r.returncode == 0 and r.stdout.decode().split()[:1] == [want],
            "half-close by the application: reply after its FIN")

    # The server half-closes first: the application still sends after the end of data.
    out = subprocess.PIPE
    srv = s.h.start(s.up, ["/usr/bin/python3", "-c", SERVER_SHUTS_FIRST, UPSTREAM, "9002"], stdout=out, text=True)
    srv.stdout.readline()
    r = s.app_python(CLIENT_AFTER_EOF, TARGET, "9002")
    server_sum = srv.stdout.readline().strip()
    srv.wait(timeout=30 * SLACK)
    fields = r.stdout.split()
    f.check(r.returncode == 0 and fields[:1] == ["1000000"] and fields[1:2] == [server_sum],
            "half-close by the server: the application's bytes after the FIN arrive intact")

    # iperf3 both ways over TCP, then over UDP. One server per run.
    for name, extra, port in (("tcp forward", [], 5201), ("tcp reverse", ["-R"], 5202),
                              ("udp forward", ["-u", "-b", "200M"], 5203),
                              ("udp reverse", ["-u", "-b", "200M", "-R"], 5204)):
        perf = s.serve(["iperf3", "-s", "-1", "-B", UPSTREAM, "-p", str(port)], port,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = s.app_run(["iperf3", "-c", TARGET, "-p", str(port), "-t", "5", "--json", *extra], capture_output=True,
                      check=False, timeout=60 * SLACK)
        rate = 0.0
        try:
            end = json.loads(r.stdout)["end"]
            rate = end["sum_received"]["bits_per_second"] if "sum_received" in end else end["sum"]["bits_per_second"]
        except (ValueError, KeyError):
            pass
        f.check(r.returncode == 0 and rate > 0, f"iperf3 {name} completes ({rate / 1e6:.0f} Mbit/s)")
        perf.wait(timeout=30 * SLACK)


# --- admission ---------------------------------------------------------------------

FILL = r"""
import socket, sys, time
target, port, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
socks = []
# Batches well below the 64 places of the announcement channel, with a pause after
# each so that a loaded machine's run task has taken the batch before the next.
while len(socks) < total:
    for _ in range(min(32, total - len(socks))):
        s = socket.socket()
        s.settimeout(10)
        s.connect((target, port))
        socks.append(s)
    time.sleep(0.2)
print("open", len(socks), flush=True)
one = socket.socket()
one.settimeout(10)
try:
    one.connect((target, port))
    print("extra admitted", flush=True)
except ConnectionRefusedError:
    print("extra refused", flush=True)
one.close()
sys.stdin.readline()            # the test has seen the log line
socks.pop().close()             # one connection ends
deadline = time.monotonic() + 20
while True:
    n = socket.socket()
    n.settimeout(10)
    try:
        n.connect((target, port))
        print("next admitted", flush=True)
        socks.append(n)
        break
    except ConnectionRefusedError:
        n.close()
        if time.monotonic() > deadline:
            print("next refused", flush=True)
            break
        time.sleep(0.1)
for s in socks:
    s.close()
"""

SPOOF = r"""
import socket, sys
from scapy.all import IP, TCP, UDP, Raw
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("ktun0", 0x0800))
for p in eval(sys.argv[1]):
    s.send(bytes(p))
"""


def spoof(s, packets_expr):
    r = s.app_python(SPOOF, packets_expr)
    if r.returncode != 0:
        raise RuntimeError("scapy: " + r.stderr)


def tcp_events(log, port):
    return [line for line in log.splitlines() if line.startswith("tcp ") and line.endswith(f":{port}")]


def admission(s, f):
    fill = s.h.start(s.app, ["/usr/bin/python3", "-c", FILL, TARGET, str(HOLD_PORT), str(MAX_CONNECTIONS)],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    opened = fill.stdout.readline().strip()
    extra = fill.stdout.readline().strip()
    f.check(opened == f"open {MAX_CONNECTIONS}", f"{MAX_CONNECTIONS} connections open ({opened})")
    f.check(extra == "extra refused", f"connection {MAX_CONNECTIONS + 1} gets a reset ({extra})")
    full_line = f"TUN: соединений уже {MAX_CONNECTIONS}, новое не принято"
    f.check(s.wait_log(lambda log: full_line in log), "the refusal is logged with the count")
    fill.stdin.write("go\n")
    fill.stdin.flush()
    nxt = fill.stdout.readline().strip()
    f.check(nxt == "next admitted", f"after one connection ends the next is admitted ({nxt})")
    fill.wait(timeout=30 * SLACK)
    # Every held connection is gone again before the SYNs below.
    s.wait_log(lambda log: True)
    time.sleep(1)

    # The same SYN twice: one socket, one announcement. A SYN to port 0: nothing.
    spoof(s, f"[IP(src='{SPOOFED}', dst='{TARGET}')/TCP(sport=41000, dport={HOLD_PORT}, flags='S', seq=1000)] * 2")
    spoof(s, f"[IP(src='{SPOOFED}', dst='{TARGET}')/TCP(sport=41001, dport=0, flags='S', seq=1000)]")
    spoof(s, f"[IP(src='{SPOOFED}', dst='{TARGET}')/TCP(sport=41002, dport={HOLD_PORT + 1}, flags='S', seq=5)]")
    s.wait_log(lambda log: any(f"{SPOOFED}:41002 " in line for line in log.splitlines()))
    log = s.harness_log()
    f.check(len([line for line in log.splitlines() if line.startswith(f"tcp {SPOOFED}:41000 ")]) == 1,
            "a repeated SYN makes no second connection")
    f.check(not any(line.startswith(f"tcp {SPOOFED}:41001 ") for line in log.splitlines()),
            "a SYN to port 0 makes no connection")


# --- filters -----------------------------------------------------------------------

# (what, packet, passes): every case has its own source port, which the harness's
# event lines name when the packet reached a flow.
FILTER_CASES = [
    ("UDP, TTL 64", "IP(src=SRC, dst=DST, ttl=64)/UDP(sport=SPORT, dport=7000)/Raw(b'a')", True),
    ("UDP, TTL 32", "IP(src=SRC, dst=DST, ttl=32)/UDP(sport=SPORT, dport=7000)/Raw(b'a')", True),
    ("UDP, TTL 31", "IP(src=SRC, dst=DST, ttl=31)/UDP(sport=SPORT, dport=7000)/Raw(b'a')", False),
    ("TCP SYN, MSS option", "IP(src=SRC, dst=DST)/TCP(sport=SPORT, dport=9500, flags='S', options=[('MSS', 1380)])", True),
    ("TCP SYN, TTL 31", "IP(src=SRC, dst=DST, ttl=31)/TCP(sport=SPORT, dport=9500, flags='S')", False),
    ("TCP SYN, MD5 option (19)",
     "IP(src=SRC, dst=DST)/TCP(sport=SPORT, dport=9500, flags='S', options=[('MSS', 1380), (19, b'\\0' * 16)])", False),
    ("TCP SYN, authentication option (29)",
     "IP(src=SRC, dst=DST)/TCP(sport=SPORT, dport=9500, flags='S', options=[('NOP', None), (29, b'\\0' * 6)])", False),
    # A first fragment is dropped as later ones are: passed on, the datagram would arrive cut short.
    ("UDP first fragment", "IP(src=SRC, dst=DST, flags='MF', frag=0)/UDP(sport=SPORT, dport=7000)/Raw(b'a')", False),
    ("UDP later fragment", "IP(src=SRC, dst=DST, frag=2)/UDP(sport=SPORT, dport=7000)/Raw(b'a')", False),
    ("UDP to multicast", "IP(src=SRC, dst='224.0.0.251')/UDP(sport=SPORT, dport=5353)/Raw(b'a')", False),
    ("UDP to broadcast", "IP(src=SRC, dst='255.255.255.255')/UDP(sport=SPORT, dport=7000)/Raw(b'a')", False),
    ("UDP inside the tunnel network", "IP(src=SRC, dst='10.201.0.3')/UDP(sport=SPORT, dport=7000)/Raw(b'a')", False),
    ("UDP to the network address", "IP(src=SRC, dst='10.201.0.0')/UDP(sport=SPORT, dport=7000)/Raw(b'a')", False),
    ("UDP to the DNS address, port 53", f"IP(src=SRC, dst='{TUN_DNS}')/UDP(sport=SPORT, dport=53)/Raw(b'a')", True),
    ("TCP SYN to the DNS address, port 53", f"IP(src=SRC, dst='{TUN_DNS}')/TCP(sport=SPORT, dport=53, flags='S')", True),
    ("UDP to the DNS address, port 5353", f"IP(src=SRC, dst='{TUN_DNS}')/UDP(sport=SPORT, dport=5353)/Raw(b'a')", False),
]

REFUSAL = r"""
import socket, sys
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.settimeout(10)
r.bind(("10.201.0.1", 40000))
r.connect((sys.argv[1], int(sys.argv[2])))
r.send(b"x")
try:
    r.recv(100)
    print("answered")
except ConnectionRefusedError:
    print("refused")
"""

ICMP_CHECK = r"""
import sys
from scapy.all import rdpcap, IP, ICMP
allp = rdpcap(sys.argv[1])
pkts = [p for p in allp if ICMP in p]
assert len(pkts) == 1, [p.summary() for p in allp]
p = pkts[0]
raw = bytes(p[IP])
ip, icmp = p[IP], p[ICMP]
quoted = raw[28:56]
print(len(raw), ip.src, ip.dst, ip.ttl, int(ip.flags), ip.id, icmp.type, icmp.code,
      quoted[12:16] == bytes([10, 201, 0, 1]), quoted[16:20] == bytes([10, 202, 0, 2]), quoted[9],
      int.from_bytes(quoted[20:22], "big"), int.from_bytes(quoted[22:24], "big"),
      int.from_bytes(quoted[24:26], "big"), int.from_bytes(quoted[26:28], "big"))
"""


def filters(s, f):
    exprs = []
    for i, (_, packet, _) in enumerate(FILTER_CASES):
        exprs.append(packet.replace("SRC", f"'{SPOOFED}'").replace("DST", f"'{TARGET}'")
                     .replace("SPORT", str(42000 + i)))
    spoof(s, "[" + ", ".join(exprs) + "]")
    # A last packet that passes marks the end: everything before it has been classified.
    spoof(s, f"[IP(src='{SPOOFED}', dst='{TARGET}')/UDP(sport=42999, dport=7000)/Raw(b'z')]")
    s.wait_log(lambda log: f"{SPOOFED}:42999 " in log)
    lines = s.harness_log().splitlines()
    for i, (what, _, passes) in enumerate(FILTER_CASES):
        seen = any(re.match(rf"(tcp|udp) {re.escape(SPOOFED)}:{42000 + i} ", line) for line in lines)
        f.check(seen == passes, f"{what}: {'passed' if passes else 'dropped'}")

    # A refused session: ICMP port unreachable, seen by the application as a refusal.
    pcap = os.path.join(s.work, "icmp.pcap")
    dump = s.h.start(s.app, ["tcpdump", "-Z", "root", "-i", "ktun0", "-n", "-U", "-w", pcap, "icmp"],
                     stderr=subprocess.PIPE, text=True)
    while "listening on" not in dump.stderr.readline():
        pass
    r = s.app_python(REFUSAL, TARGET, str(REFUSED_UDP_PORT))
    f.check(r.stdout.strip() == "refused", f"the application sees the refusal ({r.stdout.strip()})")
    deadline = time.monotonic() + 5 * SLACK
    while time.monotonic() < deadline and (not os.path.exists(pcap) or os.path.getsize(pcap) <= 24):
        time.sleep(0.05)  # the file header alone is 24 bytes
    dump.terminate()
    dump.wait(timeout=10)
    r = s.app_run(["/usr/bin/python3", "-c", ICMP_CHECK, pcap], capture_output=True, text=True, check=False)
    want = f"56 {TARGET} 10.201.0.1 64 0 0 3 3 True True 17 40000 {REFUSED_UDP_PORT} 8 0"
    f.check(r.stdout.strip() == want, f"the refusal packet: {r.stdout.strip() or r.stderr.strip()}")


# --- statistics --------------------------------------------------------------------

def stats_lines(log):
    return [line for line in log.splitlines() if "тракт: " in line]


def stats(h, harness, f):
    for env, on in (({"KUVO_STATS": ""}, True), ({}, False)):
        with tempfile.TemporaryDirectory() as work:
            s = Setup(h, harness, work, env=env)
            r = s.app_python("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                             f"s.sendto(b'12345', ('{TARGET}', 7000))")
            time.sleep(3.5)
            lines = stats_lines(s.harness_log())
            s.harness.terminate()
            if not on:
                f.check(r.returncode == 0 and lines == [], "KUVO_STATS unset: no statistics lines")
                continue
            firsts = [i for i, line in enumerate(lines) if "тракт: кругов " in line]
            f.check(3 <= len(firsts) <= 5, f"KUVO_STATS empty: one set a second ({len(firsts)} sets in 3.5 s)")
            ordered = all(lines[i + 1].startswith("I тракт: соединений ") and
                          lines[i + 2].startswith("I тракт: очередь сокета до ") for i in firsts)
            f.check(ordered, "each set: loop, connections and queue lines in order, at info level")
            sample = [line for line in lines if "образец датаграммы" in line]
            f.check(len(sample) == 1 and f"→ {TARGET}:7000, 5 Б" in sample[0],
                    f"the datagram sample shows once: {sample}")


# --- resets ------------------------------------------------------------------------

CLOSE_AFTER_DATA_PORT = 9400
CLOSE_AT_ONCE_PORT = 9401
HOLD_PORT = 9500
TUN_ADDR6 = "fd00:201::1/64"
TARGET6 = "fd00:202::2"

SEND_AND_WAIT6 = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.settimeout(10)
s.connect((sys.argv[1], int(sys.argv[2])))
s.send(b"hello")
time.sleep(1.5)
print("sent", flush=True)
"""


HOLD_AND_READ6 = r"""
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.settimeout(20)
s.connect((sys.argv[1], int(sys.argv[2])))
s.send(b"hello")
print("sent", flush=True)
try:
    print("read", s.recv(10), flush=True)
except ConnectionResetError:
    print("reset", flush=True)
except socket.timeout:
    print("timeout", flush=True)
"""


def capture(s, port):
    out = os.path.join(s.work, f"dump-{port}.txt")
    dump = s.h.start(s.app, ["tcpdump", "-i", "ktun0", "-n", "-S", "-l", "-U", f"tcp port {port}"],
                     stdout=open(out, "w"), stderr=subprocess.PIPE, text=True)
    while "listening on" not in dump.stderr.readline():
        pass
    return dump, out


def stop_capture(dump, out):
    time.sleep(0.5)
    dump.terminate()
    dump.wait(timeout=10)
    with open(out) as fh:
        return fh.read().splitlines()


def resets(h, harness, f):
    # A connection that saw only the SYN: the flow's Close writes no reset.
    with tempfile.TemporaryDirectory() as work:
        s = Setup(h, harness, work)
        dump, out = capture(s, CLOSE_AT_ONCE_PORT)
        spoof(s, f"[IP(src='{SPOOFED}', dst='{TARGET}')/TCP(sport=43000, dport={CLOSE_AT_ONCE_PORT}, flags='S')]")
        seen = s.wait_log(lambda log: f"tcp {SPOOFED}:43000 " in log)
        time.sleep(1)
        lines = stop_capture(dump, out)
        f.check(seen and not any("Flags [R" in line for line in lines),
                f"Close after only a SYN: no reset ({len(lines)} packets seen)")
        s.harness.terminate()

    # IPv6: the flow's Close after data resets the application's connection, once.
    with tempfile.TemporaryDirectory() as work:
        s = Setup(h, harness, work, tun_addr=TUN_ADDR6, routed="fd00:202::/64")
        dump, out = capture(s, CLOSE_AFTER_DATA_PORT)
        r = s.app_python(SEND_AND_WAIT6, TARGET6, str(CLOSE_AFTER_DATA_PORT))
        lines = stop_capture(dump, out)
        data = [line for line in lines if "length 5" in line]
        rsts = [line for line in lines if "Flags [R" in line]
        f.check(r.stdout.strip() == "sent" and len(data) >= 1 and len(rsts) == 1 and
                f"{TARGET6}.{CLOSE_AFTER_DATA_PORT} >" in rsts[0] and "Flags [R.]" in rsts[0] and
                not any("Flags [F" in line for line in lines),
                f"IPv6 Close after data: one reset ({r.stdout.strip() or r.stderr.strip()}; {rsts})")
        s.harness.terminate()

    # IPv6: stopping the packet path resets the connections it holds.
    with tempfile.TemporaryDirectory() as work:
        s = Setup(h, harness, work, tun_addr=TUN_ADDR6, routed="fd00:202::/64")
        dump, out = capture(s, HOLD_PORT)
        app = s.h.start(s.app, ["/usr/bin/python3", "-c", HOLD_AND_READ6, TARGET6, str(HOLD_PORT)],
                        stdout=subprocess.PIPE, text=True)
        first = app.stdout.readline().strip()
        seen = s.wait_log(lambda log: f"]:{HOLD_PORT}" in log)  # the flow holds it
        time.sleep(0.5)
        s.harness.terminate()  # the harness stops its packet path as the engine does
        s.harness.wait(timeout=10 * SLACK)
        rest = app.stdout.read().strip()
        app.wait(timeout=10 * SLACK)
        lines = stop_capture(dump, out)
        rsts = [line for line in lines if "Flags [R" in line]
        f.check(first == "sent" and seen and rest == "reset" and len(rsts) == 1 and
                f"{TARGET6}.{HOLD_PORT} >" in rsts[0],
                f"IPv6 stop: one reset ({first}, {rest}; {rsts})")


def main():
    harness, mode = sys.argv[1], sys.argv[2]
    f = Failures()
    with Harness() as h, tempfile.TemporaryDirectory() as work:
        if mode == "stats":
            stats(h, harness, f)
        elif mode == "resets":
            resets(h, harness, f)
        else:
            # transfers_plain: the same transfers through a device without offload.
            offload = mode != "transfers_plain"
            s = Setup(h, harness, work, events=not mode.startswith("transfers"), offload=offload)
            f.check(("TUN: offload on" if offload else "TUN: offload off") in s.harness_log(),
                    f"the harness reports offload {'on' if offload else 'off'}")
            {"transfers": transfers, "transfers_plain": transfers, "admission": admission,
             "filters": filters}[mode](s, f)
            if s.harness.poll() is not None:
                f.check(False, "the harness kept running")
    print(f"{f.passed} passed, {len(f.items)} failed")
    sys.exit(1 if f.items else 0)


if __name__ == "__main__":
    main()
