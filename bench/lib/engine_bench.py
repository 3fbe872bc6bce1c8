#!/usr/bin/python3
"""The whole engine, measured against the bare veth pair it runs over, side by side in
one run: kuvoengine tunnels an application namespace (the setup of
tests/engine/tunnel_netns.py, direct outbound, MTU 1420 on the tunnel and on the veth
pair) and the same work goes once through the tunnel and once straight over the veth.

    engine_bench.py KUVOENGINE [SECONDS] [CONNECTIONS]

- iperf3, 1 and 16 flows, forward (the application sends) and reverse (-R), SECONDS
  each (default 5);
- connection set-up: CONNECTIONS (default 2000) sequential new connections to an echo
  server, alternating tunnel and direct; the time from the client's first write to its
  first read of the echo (the connect itself not counted), median and p99, and the
  median of a second echo on the same connection (what every round trip costs). The
  client is Python: its own cost is the same on both paths and small next to the
  difference;
- the engine's resident memory (VmRSS): idle after start, and with 512 echoed
  connections held open through the tunnel (opened in waves of 32: the engine refuses
  a burst of more than 64 new connections by design).

KUVO_BENCH_ONLY=memory,setup,throughput (any of them) runs only those parts; the idle
memory is always read. Targets are printed next to the figures; a missed target is
reported, not a failure. The exit code is 1 only when the engine or a peer fails (the
reason is printed). Needs root.
"""
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "lib"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "engine"))
from netns import Harness  # noqa: E402
import tunnel_netns as tn  # noqa: E402

PYTHON = "/usr/bin/python3"
PEERS = os.path.join(here, "tcp_peers.py")
MTU = 1420
IPERF_PORT, ECHO_PORT = 5201, 7001
# In the application namespace the veth subnet stays on the link; everything else
# (the outside namespace's web address among it) goes into the tunnel.
DIRECT, TUNNEL = tn.OUT, tn.WEB
HELD, WAVE = 512, 32
PARTS = ("memory", "setup", "throughput")

TARGETS = {"1": 0.25, "16": 0.30}
SETUP_TARGET_MS = 0.3
RSS_IDLE_TARGET_MB, RSS_HELD_TARGET_MB = 30, 120


class BenchError(Exception):
    pass


def verdict(ok):
    return "ok" if ok else "MISSED"


class Bench:
    def __init__(self, h, work, engine, secs, count):
        self.t = tn.Test(h, work, engine)
        self.h, self.secs, self.count = h, secs, count
        self.run = None
        self.pid = None

    def app(self, argv, **kwargs):
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        kwargs.setdefault("check", False)
        return self.h.run(self.t.app, argv, **kwargs)

    def alive(self, during):
        if self.run.proc.poll() is not None:
            raise BenchError(f"the engine ended (exit code {self.run.proc.returncode}) {during}")

    def setup(self):
        t = self.t
        t.setup()
        for ns, dev in ((t.app, "veth0"), (t.out, "veth1")):
            self.h.run(ns, ["ip", "link", "set", dev, "mtu", str(MTU)])
        self.h.start(t.out, ["iperf3", "-s", "-p", str(IPERF_PORT)], stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        self.h.start(t.out, [PYTHON, PEERS, "serve", str(ECHO_PORT)], stdout=subprocess.DEVNULL)
        self.h.wait_port(t.out, IPERF_PORT)
        self.h.wait_port(t.out, ECHO_PORT)
        self.run = t.start(t.write_config("bench", tn.document()), log_level="error")
        first = self.run.line(timeout=30)
        if first != '{"ok":true}':
            raise BenchError(f"the engine did not start: {first}")
        deadline = time.monotonic() + 5
        while self.comm() != "kuvoengine":
            if time.monotonic() > deadline:
                raise BenchError(f"process {self.run.proc.pid} is {self.comm()!r}, not kuvoengine")
            time.sleep(0.05)
        self.pid = self.run.proc.pid
        for addr, dev in ((DIRECT, "veth0"), (TUNNEL, "kuvotun")):
            route = self.app(["ip", "route", "get", addr]).stdout
            if f"dev {dev} " not in route:
                raise BenchError(f"{addr} should leave by {dev}: {route.strip()}")

    def comm(self):
        try:
            with open(f"/proc/{self.run.proc.pid}/comm") as f:
                return f.read().strip()
        except OSError:
            return ""

    def memory_kib(self, field="VmRSS"):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise BenchError(f"no {field} in /proc/{self.pid}/status")

    # iperf3 run → received bits per second. A server still tearing down the previous
    # test answers "busy": such a run is tried again.
    def rate(self, addr, flows, reverse):
        argv = ["iperf3", "-c", addr, "-p", str(IPERF_PORT), "-t", str(self.secs), "--json", "-P", str(flows)]
        if reverse:
            argv.append("-R")
        for _ in range(3):
            got = self.app(argv, timeout=self.secs + 60)
            try:
                return json.loads(got.stdout)["end"]["sum_received"]["bits_per_second"]
            except (ValueError, KeyError):
                self.alive(f"during {' '.join(argv)}")
                last = got.stdout[-400:] + got.stderr[-400:]
                time.sleep(1)
        raise BenchError(f"{' '.join(argv)} failed three times; last: {last}")

    def throughput(self):
        for flows in (1, 16):
            for reverse in (False, True):
                bare = self.rate(DIRECT, flows, reverse)
                tunnel = self.rate(TUNNEL, flows, reverse)
                ratio = tunnel / bare
                target = TARGETS[str(flows)]
                name = f"{flows} flow{'s' if flows > 1 else ''} {'reverse' if reverse else 'forward'}, Mbit/s"
                print(f"{name:<30} {tunnel / 1e6:10.0f} {bare / 1e6:10.0f} {ratio:10.1%}   "
                      f"≥{target:.0%} {verdict(ratio >= target)}", flush=True)

    def setup_latency(self):
        argv = [PYTHON, PEERS, "setup", str(self.count), str(ECHO_PORT), TUNNEL, DIRECT]
        got = self.app(argv, timeout=self.count * 2 + 60)
        try:
            samples = json.loads(got.stdout.splitlines()[-1])
        except (ValueError, IndexError):
            samples = {"error": f"no answer (exit {got.returncode}): {got.stderr[-400:]}"}
        if "error" in samples:
            self.alive("during the set-up measurement")
            raise BenchError(f"set-up measurement: {samples['error']}\n  command: ip netns exec {self.t.app} "
                             + " ".join(argv))

        def stats(ns):
            ms = sorted(x / 1e6 for x in ns)
            return statistics.median(ms), ms[math.ceil(0.99 * len(ms)) - 1]

        (t_med, t_p99), (d_med, d_p99) = stats(samples["setup"][TUNNEL]), stats(samples["setup"][DIRECT])
        print(f"{'set-up median, ms':<30} {t_med:10.3f} {d_med:10.3f} {t_med - d_med:+10.3f}   "
              f"≤+{SETUP_TARGET_MS} {verdict(t_med - d_med <= SETUP_TARGET_MS)}")
        print(f"{'set-up p99, ms':<30} {t_p99:10.3f} {d_p99:10.3f} {t_p99 - d_p99:+10.3f}")
        # What the tunnel adds to every round trip, set-up aside: the second echo.
        (t_med, _), (d_med, _) = stats(samples["again"][TUNNEL]), stats(samples["again"][DIRECT])
        print(f"{'echo again median, ms':<30} {t_med:10.3f} {d_med:10.3f} {t_med - d_med:+10.3f}", flush=True)

    def held_memory(self):
        argv = [PYTHON, PEERS, "hold", str(HELD), str(WAVE), TUNNEL, str(ECHO_PORT)]
        proc = self.h.start(self.t.app, argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        try:
            answer = json.loads(line)
        except ValueError:
            answer = {"error": f"no answer (exit {proc.wait()})"}
        if "held" not in answer:
            proc.kill()
            self.alive("while opening the held connections")
            raise BenchError(f"holding {HELD} connections: {answer.get('error')}\n  command: ip netns exec "
                             f"{self.t.app} " + " ".join(argv))
        held = 0
        for _ in range(5):
            time.sleep(0.2)
            held = max(held, self.memory_kib())
        proc.stdin.close()
        alive = json.loads(proc.stdout.readline() or '{"alive": 0}')["alive"]
        proc.wait(timeout=30)
        self.alive("while holding connections")
        if alive != HELD:
            raise BenchError(f"only {alive} of {HELD} held connections still echoed")
        return held

    def measure(self, parts):
        print(f"{'case':<30} {'tunnel':>10} {'veth':>10} {'ratio/diff':>10}   target", flush=True)
        time.sleep(1)
        idle = self.memory_kib()
        held = self.held_memory() if "memory" in parts else None
        if "setup" in parts:
            self.setup_latency()
        if "throughput" in parts:
            self.throughput()
        self.alive("at the end")
        # MB: 10^6 bytes, as the targets are given; VmRSS counts KiB.
        for name, kib, target in (("engine RSS idle, MB", idle, RSS_IDLE_TARGET_MB),
                                  (f"engine RSS {HELD} conns, MB", held, RSS_HELD_TARGET_MB)):
            if kib is None:
                continue
            mb = kib * 1024 / 1e6
            print(f"{name:<30} {mb:10.1f} {'':>10} {'':>10}   ≤{target} {verdict(mb <= target)}")
        print(f"{'engine RSS at the end, MB':<30} {self.memory_kib() * 1024 / 1e6:10.1f}   "
              f"(VmHWM {self.memory_kib('VmHWM') * 1024 / 1e6:.1f})", flush=True)

    def close(self):
        if self.run is None or self.run.proc.poll() is not None:
            return
        code = self.run.close(timeout=30)
        if code != 0:
            raise BenchError(f"the engine exited with {code} after end of input")


def main():
    if os.geteuid() != 0:
        print("engine bench: needs root (namespaces)", file=sys.stderr)
        return 1
    engine = os.path.abspath(sys.argv[1])
    secs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    parts = set((os.environ.get("KUVO_BENCH_ONLY") or ",".join(PARTS)).split(","))
    if not parts <= set(PARTS):
        print(f"engine bench: KUVO_BENCH_ONLY takes {','.join(PARTS)}", file=sys.stderr)
        return 1
    print(f"kuvoengine, direct outbound, MTU {MTU}; iperf3 {secs} s per run, {count} new connections per path; "
          f"nproc {len(os.sched_getaffinity(0))}", flush=True)
    with Harness() as h, tempfile.TemporaryDirectory(prefix="kuvo-enginebench-") as work:
        bench = Bench(h, work, engine, secs, count)
        try:
            bench.setup()
            bench.measure(parts)
            bench.close()
        except (BenchError, subprocess.TimeoutExpired, AssertionError) as e:
            print(f"engine bench: {e}", file=sys.stderr)
            if bench.run is not None:
                tail = bench.run.log().splitlines()[-30:]
                print("engine log (last lines):\n" + "\n".join(tail), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
