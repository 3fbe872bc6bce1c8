#!/usr/bin/python3
"""Naive throughput through the whole engine, as a ratio of the direct outbound through
the same engine in the same run: kuvoengine tunnels an application namespace (the setup
of tests/engine/tunnel_netns.py, MTU 1420), one outside address is routed to a naive
node (nghttpx with TLS in front of tests/fixtures/naive_node.py), another one to the
direct outbound, and iperf3 runs to each in turn.

    naive_bench.py KUVOENGINE [SECONDS]

iperf3 with 1 and 8 flows, forward (the application sends) and reverse (-R), SECONDS
each (default 5). Beside each naive figure: the CPU each process used during that run
(engine, nghttpx, the node fixture, the iperf3 client and server), in per cent of one
core, so that the bottleneck shows. The target is printed next to the ratio; a missed
target is reported, not a failure. Needs root.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "lib"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "engine"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "fixtures"))
from netns import Harness  # noqa: E402
import tunnel_netns as tn  # noqa: E402
from tls_certs import make_set  # noqa: E402

MTU = 1420
IPERF_PORT = 5201
NAIVE_TARGET, DIRECT_TARGET = tn.WEB, "10.77.9.7"
NODE_FIXTURE = os.path.join(here, "..", "..", "tests", "fixtures", "naive_node.py")
BACKEND_PORT = 8081
# nghttpx's defaults grant the client 64 KiB of window per stream and per connection and
# buffer 16 KiB of a request body towards the backend: an upload then waits for the
# node's WINDOW_UPDATE every 64 KiB, and that, not the engine, sets the pace. The node
# here grants what the client grants it (6 MiB per stream, 15 MiB per connection) and
# buffers 1 MiB each way.
NODE_OPTIONS = ["--frontend-http2-window-size=6291456", "--frontend-http2-connection-window-size=15728640",
                "--backend-request-buffer=1M", "--backend-response-buffer=1M"]
# The client keeps two connections to a node; with one worker nghttpx carried both on one
# core and, at about 95 % of it, set the pace of every run with several flows. A node
# serving many clients spreads its connections over its cores: two workers here.
NODE_WORKERS = 2
TARGET = 0.50
CLK_TCK = os.sysconf("SC_CLK_TCK")


def document():
    return {
        "log": {"level": "error"},
        "inbounds": [{"type": "tun", "tag": "tun-in", "address": [f"{tn.TUN_ADDR}/30"], "auto_route": True}],
        "outbounds": [{"type": "naive", "tag": "proxy", "server": "node.kuvo.test", "server_port": 443,
                       "username": "kuvo", "password": "bench",
                       "tls": {"enabled": True, "server_name": "node.kuvo.test", "insecure": True}},
                      {"type": "direct", "tag": "direct"}],
        "route": {"rules": [{"ip_cidr": [f"{NAIVE_TARGET}/32"], "outbound": "proxy"}], "final": "direct"},
    }


class BenchError(Exception):
    pass


def cpu_ticks(pids):
    """CPU of the processes, with that of their children already reaped."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(v) for v in fields[11:15])  # utime, stime, cutime, cstime
        except OSError:
            pass
    return total


def with_children(pid):
    """The process and its children (nghttpx's worker is a child of its master; the node
    fixture relays each bulk direction in a child), looked up at each call."""
    pids = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


class Bench:
    def __init__(self, h, work, engine, secs):
        self.t = tn.Test(h, work, engine)
        self.h, self.work, self.secs = h, work, secs
        self.run = None

    def setup(self):
        t, h, work = self.t, self.h, self.work
        t.setup()
        for ns, dev in ((t.app, "veth0"), (t.out, "veth1")):
            h.run(ns, ["ip", "link", "set", dev, "mtu", str(MTU)])
        h.run(t.out, ["ip", "addr", "add", f"{tn.NODE}/32", "dev", "lo"])
        h.run(t.out, ["ip", "addr", "add", f"{DIRECT_TARGET}/32", "dev", "lo"])
        h.resolver(t.out, [tn.OUT])
        certs = make_set(work)
        with open(f"{work}/scenario.json", "w") as f:
            json.dump({"status": 200}, f)
        self.node = h.start(t.out, ["/usr/bin/python3", NODE_FIXTURE, "--listen", f"127.0.0.1:{BACKEND_PORT}",
                                    "--scenario", f"{work}/scenario.json", "--log", f"{work}/heads.jsonl"],
                            stdout=subprocess.DEVNULL)
        self.proxy = h.start(t.out, ["nghttpx", "-s", "--conf=/dev/null", f"-f{tn.NODE},443",
                                     f"-b127.0.0.1,{BACKEND_PORT}", f"--workers={NODE_WORKERS}", "--no-via", *NODE_OPTIONS,
                                     f"--errorlog-file={work}/nghttpx.log",
                                     str(certs["good"][1]), str(certs["good"][0])])
        self.server = h.start(t.out, ["iperf3", "-s", "-p", str(IPERF_PORT)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        h.wait_port(t.out, BACKEND_PORT)
        h.wait_port(t.out, 443)
        h.wait_port(t.out, IPERF_PORT)
        self.run = t.start(t.write_config("bench", document()), log_level="error")
        first = self.run.line(timeout=30)
        if first != '{"ok":true}':
            raise BenchError(f"the engine did not start: {first}; log:\n{self.run.log()[-2000:]}")
        time.sleep(1)  # the keeper's connections
        with open(f"/proc/{self.run.proc.pid}/comm") as f:
            if f.read().strip() != "kuvoengine":
                raise BenchError(f"process {self.run.proc.pid} is not kuvoengine")

    def rate(self, addr, flows, reverse):
        argv = ["iperf3", "-c", addr, "-p", str(IPERF_PORT), "-t", str(self.secs), "--json", "-P", str(flows)]
        if reverse:
            argv.append("-R")
        groups = {"engine": lambda: [self.run.proc.pid], "nghttpx": lambda: with_children(self.proxy.pid),
                  "node fixture": lambda: with_children(self.node.pid), "iperf3 server": lambda: [self.server.pid]}
        last = ""
        for _ in range(3):
            before = {name: cpu_ticks(pids()) for name, pids in groups.items()}
            children = os.times()
            start = time.monotonic()
            got = self.h.run(self.t.app, argv, capture_output=True, text=True, check=False,
                             timeout=self.secs + 60)
            wall = time.monotonic() - start
            client = (os.times().children_user + os.times().children_system -
                      children.children_user - children.children_system)
            try:
                bits = json.loads(got.stdout)["end"]["sum_received"]["bits_per_second"]
            except (ValueError, KeyError):
                last = got.stdout[-400:] + got.stderr[-400:]
                time.sleep(1)
                continue
            cpu = {name: (cpu_ticks(pids()) - before[name]) / CLK_TCK / wall for name, pids in groups.items()}
            cpu["iperf3 client"] = client / wall
            return bits, cpu
        raise BenchError(f"{' '.join(argv)} failed three times; last: {last}")

    def measure(self):
        print(f"{'case':<24} {'naive':>8} {'direct':>8} {'ratio':>7}  target   CPU during the naive run "
              "(% of one core)", flush=True)
        for flows in (1, 8):
            for reverse in (False, True):
                direct, _ = self.rate(DIRECT_TARGET, flows, reverse)
                naive, cpu = self.rate(NAIVE_TARGET, flows, reverse)
                ratio = naive / direct
                name = f"{flows} flow{'s' if flows > 1 else ''} {'reverse' if reverse else 'forward'}, Mbit/s"
                shares = ", ".join(f"{k} {v:.0%}" for k, v in sorted(cpu.items(), key=lambda kv: -kv[1]))
                print(f"{name:<24} {naive / 1e6:8.0f} {direct / 1e6:8.0f} {ratio:7.1%}  ≥{TARGET:.0%} "
                      f"{'ok' if ratio >= TARGET else 'MISSED'}   {shares}", flush=True)

    def close(self):
        if self.run is not None and self.run.proc.poll() is None:
            self.run.close(timeout=30)


def main():
    if os.geteuid() != 0:
        print("naive bench: needs root (namespaces)", file=sys.stderr)
        return 1
    engine = os.path.abspath(sys.argv[1])
    secs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print(f"kuvoengine, naive outbound (nghttpx + Python node fixture) against the direct outbound, "
          f"MTU {MTU}; iperf3 {secs} s per run; nproc {len(os.sched_getaffinity(0))}", flush=True)
    with Harness() as h, tempfile.TemporaryDirectory(prefix="kuvo-naivebench-") as work:
        bench = Bench(h, work, engine, secs)
        try:
            bench.setup()
            bench.measure()
            bench.close()
        except (BenchError, subprocess.TimeoutExpired, AssertionError) as e:
            print(f"naive bench: {e}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
