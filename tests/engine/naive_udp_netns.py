#!/usr/bin/python3
"""kuvoengine carrying UDP and its remote DNS over a naive outbound, end to end in the
namespaces of naive_netns.py (nghttpx in front of tests/fixtures/naive_node.py, whose
UDP-over-TCP relay logs every header and frame). Behind the node: UDP echo servers, a
dnsmasq on port 5353 for the applications, and one on port 53 that is the engine's
remote resolver. Every flow to port 53 is the engine's own, so application checks use
other ports.

Checked, version 2: dig -p 5353 through the tunnel; one socket to two destinations on
one stream (one CONNECT, flag 0, a compact address per frame, each reply from its
remote's own address); a flow to a fake address opens its own stream with flag 1 and no
per-frame address; iperf3 UDP ends cleanly; remote DNS through the naive detour, a
truncated answer fetched over a CONNECT to port 53, and a new stream after the node
closed the old one. Version 1 uses the other pseudo-host. Without UDP-over-TCP the
application sees its datagram refused.

usage: naive_udp_netns.py KUVOENGINE
Needs root (namespaces); skipped without it.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from naive_netns import NaiveTest, naive_document  # noqa: E402
from netns_run import run_in_namespaces  # noqa: E402
from tunnel_netns import TUN_DNS, WEB  # noqa: E402

APP_DNS = "10.77.9.3"     # dnsmasq on port 5353, asked by the application
REMOTE_DNS = "10.77.9.4"  # dnsmasq on port 53, the engine's remote resolver
ECHO1, ECHO2 = "10.77.9.5", "10.77.9.6"
ECHO_PORT = 9100
IPERF_PORT = 5201
V2_HOST, V1_HOST = "sp.v2.udp-over-tcp.arpa:443", "sp.udp-over-tcp.arpa:443"

# Answers every datagram with the address it came to and the datagram.
UDP_ECHO = """import socket, sys, threading
def serve(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, int(sys.argv[1])))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(addr.encode() + b":" + data, peer)
threads = [threading.Thread(target=serve, args=(a,)) for a in sys.argv[2:]]
[t.start() for t in threads]
"""

# One socket, one datagram to each HOST:PORT argument, each answer printed with its
# source; "refused" when the engine refuses the flow. The socket is connected to each
# target in turn (its port stays), so only an answer from that target's own address
# counts, and a refusal reaches it.
UDP_CLIENT = """import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
for target in sys.argv[1:]:
    host, port = target.rsplit(":", 1)
    s.connect((host, int(port)))
    s.send(b"hello " + host.encode())
    try:
        data, source = s.recvfrom(65535)
        print(f"{source[0]}:{source[1]} {data.decode()}")
    except ConnectionRefusedError:
        print("refused")
    except socket.timeout:
        print("timeout")
"""


def udp_document(uot):
    doc = naive_document()
    proxy = doc["outbounds"][0]
    if uot is not None:
        proxy["udp_over_tcp"] = uot
    doc["dns"]["servers"].append({"type": "udp", "tag": "remote", "server": REMOTE_DNS, "detour": "proxy"})
    doc["dns"]["rules"].append({"domain_suffix": ["remote.test"], "server": "remote"})
    return doc


class NaiveUdpTest(NaiveTest):
    def setup(self):
        super().setup()
        h, work = self.h, self.work
        for addr in (APP_DNS, REMOTE_DNS, ECHO1, ECHO2):
            h.run(self.out, ["ip", "addr", "add", f"{addr}/32", "dev", "lo"])
        common = ["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces", "--log-queries"]
        h.start(self.out, [*common, f"--listen-address={APP_DNS}", "--port=5353",
                           f"--pid-file={work}/dnsmasq-app.pid", "--address=/app.test/10.1.2.3"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        big = [f"--host-record=big.remote.test,10.2.{i // 200}.{i % 200 + 1}" for i in range(40)]
        h.start(self.out, [*common, f"--listen-address={REMOTE_DNS}", f"--pid-file={work}/dnsmasq-remote.pid",
                           "--address=/remote.test/10.2.9.9", *big],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        h.start(self.out, ["/usr/bin/python3", "-c", UDP_ECHO, str(ECHO_PORT), ECHO1, ECHO2, WEB])
        h.start(self.out, ["iperf3", "-s", "-B", WEB, "-p", str(IPERF_PORT)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        h.wait_port(self.out, 5353, proto="udp")
        h.wait_port(self.out, ECHO_PORT, proto="udp")
        h.wait_port(self.out, IPERF_PORT)

    def tail(self):
        return self.node_log()[-12:]

    def node_log(self):
        """CONNECT targets and the relay's lines, in order."""
        return [e["uot"] if "uot" in e else f"CONNECT {e['target']}" for e in self.heads()]

    def connects(self, target):
        return self.node_log().count(f"CONNECT {target}")

    def udp_client(self, *targets):
        got = self.h.run(self.app, ["/usr/bin/python3", "-c", UDP_CLIENT, *targets],
                         capture_output=True, text=True, check=False)
        return got.stdout.splitlines()

    def app_dig(self, *args):
        return self.h.run(self.app, ["dig", "+time=3", "+tries=1", *args],
                          capture_output=True, text=True, check=False).stdout

    def engine_run(self, name, uot):
        self.scenario({"status": 200})
        if os.path.exists(self.heads_path):
            os.remove(self.heads_path)
        engine = self.start(self.write_config(name, udp_document(uot)))
        return engine if engine.started(self.check, f"{name}: first line", timeout=30) else None

    def run_v2(self):
        engine = self.engine_run("uot-v2", True)
        if engine is None:
            return
        try:
            self.app_udp(engine)
            self.fake_address_flow(engine)
            self.iperf(engine)
            self.remote_dns(engine)
        finally:
            self.check(engine.close(timeout=20) == 0, "v2: exit code after end of input")

    def app_udp(self, engine):
        answer = self.app_dig("-p", "5353", f"@{APP_DNS}", "www.app.test", "A")
        self.check("10.1.2.3" in answer, f"dig -p 5353: {answer}; log:\n{engine.log()[-3000:]}")
        log = self.node_log()
        self.check(log[:3] == [f"CONNECT {V2_HOST}", "UoT v2", f"UoT header flag 0 destination {APP_DNS}:5353"],
                   f"node log after dig: {log}")
        self.check(f"UoT frame to {APP_DNS}:5353 compact" in " ".join(log), f"no compact frame: {log}")

        before = self.connects(V2_HOST)
        replies = self.udp_client(f"{ECHO1}:{ECHO_PORT}", f"{ECHO2}:{ECHO_PORT}")
        self.check(replies == [f"{ECHO1}:{ECHO_PORT} {ECHO1}:hello {ECHO1}", f"{ECHO2}:{ECHO_PORT} {ECHO2}:hello {ECHO2}"],
                   f"two destinations from one socket: {replies}; log:\n{engine.log()[-3000:]}")
        self.check(self.connects(V2_HOST) == before + 1, f"one CONNECT for both: {self.tail()}")
        frames = [line for line in self.node_log() if line.startswith("UoT frame to 10.77.9.")]
        self.check(frames[-2:] == [f"UoT frame to {ECHO1}:{ECHO_PORT} compact 15 bytes",
                                   f"UoT frame to {ECHO2}:{ECHO_PORT} compact 15 bytes"], f"frames: {frames}")

    def fake_address_flow(self, engine):
        answer = self.dig("web.kuvo.test")
        fake = [line.split()[-1] for line in answer.splitlines() if line.startswith("web.kuvo.test")]
        if not self.check(len(fake) == 1 and fake[0].startswith("198.1"), f"fake address: {answer}"):
            return
        before = self.connects(V2_HOST)
        replies = self.udp_client(f"{fake[0]}:{ECHO_PORT}")
        self.check(replies == [f"{fake[0]}:{ECHO_PORT} {WEB}:hello {fake[0]}"],
                   f"flow to a fake address: {replies}; log:\n{engine.log()[-3000:]}")
        self.check(self.connects(V2_HOST) == before + 1, f"the named flow's own stream: {self.tail()}")
        log = self.node_log()
        self.check(f"UoT header flag 1 destination web.kuvo.test:{ECHO_PORT}" in log, f"flag 1 header: {log[-12:]}")
        sent = len(f"hello {fake[0]}")
        self.check(log[-1] == f"UoT frame {sent} bytes", f"a frame without an address: {log[-3:]}")

    def iperf(self, engine):
        got = self.h.run(self.app, ["iperf3", "-c", WEB, "-p", str(IPERF_PORT), "-u", "-b", "20M", "-t", "3",
                                    "-l", "1200"], capture_output=True, text=True, check=False, timeout=60)
        self.check(got.returncode == 0 and "iperf Done." in got.stdout,
                   f"iperf3 UDP: {got.returncode} {got.stdout[-800:]} {got.stderr}; log:\n{engine.log()[-2000:]}")

    def remote_dns(self, engine):
        answer = self.dig("a.remote.test")
        self.check("10.2.9.9" in answer, f"remote DNS: {answer}; log:\n{engine.log()[-3000:]}")
        self.check(f"UoT header flag 1 destination {REMOTE_DNS}:53" in self.node_log(),
                   f"remote DNS stream: {self.tail()}")
        # Without EDNS the resolver cuts its answer to 512 bytes and sets the truncated bit.
        answer = self.h.run(self.app, ["dig", "+time=5", "+tries=1", "+noedns", f"@{TUN_DNS}",
                                       "big.remote.test", "A"], capture_output=True, text=True, check=False).stdout
        self.check(self.connects(f"{REMOTE_DNS}:53") >= 1, f"truncated answer over a CONNECT: {self.tail()}")
        self.check(answer.count("big.remote.test.") >= 40, f"big answer: {answer}")

        # From now on the node closes a datagram stream after a reply: the open one after
        # its next, each later one after its first. Every query is answered, each from the
        # second on over a new stream.
        self.scenario({"status": 200, "uot_close_after": 1})
        streams = self.connects(V2_HOST)
        for i, name in enumerate(("b.remote.test", "c.remote.test", "d.remote.test")):
            answer = self.dig(name)
            self.check("10.2.9.9" in answer, f"remote DNS after a closed stream ({name}): {answer}")
            self.check(self.connects(V2_HOST) == streams + i, f"streams after {name}: {self.tail()}")
            time.sleep(0.5)  # the stream's end reaches the engine's reader
        self.scenario({"status": 200})

    def run_v1(self):
        engine = self.engine_run("uot-v1", {"enabled": True, "version": 1})
        if engine is None:
            return
        try:
            replies = self.udp_client(f"{ECHO1}:{ECHO_PORT}")
            self.check(replies == [f"{ECHO1}:{ECHO_PORT} {ECHO1}:hello {ECHO1}"], f"version 1: {replies}")
            log = self.node_log()
            self.check(log[:2] == [f"CONNECT {V1_HOST}", "UoT v1"], f"version 1 log: {log}")
        finally:
            self.check(engine.close(timeout=20) == 0, "v1: exit code after end of input")

    def run_off(self):
        engine = self.engine_run("uot-off", None)
        if engine is None:
            return
        try:
            replies = self.udp_client(f"{ECHO1}:{ECHO_PORT}")
            self.check(replies == ["refused"], f"without UDP-over-TCP: {replies}")
            self.check(self.connects(V2_HOST) + self.connects(V1_HOST) == 0, f"a UoT stream: {self.tail()}")
        finally:
            self.check(engine.close(timeout=20) == 0, "off: exit code after end of input")


def main():
    def run(t):
        t.run_v2()
        t.run_v1()
        t.run_off()

    return run_in_namespaces("kuvo-naive-udp-",
                             lambda h, work: NaiveUdpTest(h, work, os.path.abspath(sys.argv[1])), run)


if __name__ == "__main__":
    sys.exit(main())
