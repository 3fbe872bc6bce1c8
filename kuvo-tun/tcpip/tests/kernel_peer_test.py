#!/usr/bin/python3
"""The stack against the Linux kernel as its peer.

Namespace "app" holds a TUN device driven by the harness program (our stack plus a
relay); applications there (curl, socat, iperf3, a pausing reader) connect to
10.202.0.2 through the TUN device. Each connection is relayed over a veth pair to
the real server in namespace "up" (10.203.0.2, same port). Transfers are checked
end to end with sha256.

    kernel_peer_test.py HARNESS {transfers|lossy|pause|multiqueue}[-offload]
    kernel_peer_test.py HARNESS {keepalive|fallback}

With -offload the harness opens the device with virtio-net headers, so that the
kernel and the stack exchange TCP segments of up to 64 KiB (and the fault injector
drops, repeats and reorders whole large segments). "fallback" asks for an offload
the kernel refuses and checks that the harness carries on with a plain device.
"multiqueue" runs one stack per queue of a multi-queue device, each on its own thread.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import socket

# Waits are bounds against hangs, not measurements: a lossy 100 MB transfer on a small,
# busy machine takes minutes, so every wait gets generous slack.
SLACK = 4

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "lib"))
from netns import Harness  # noqa: E402
from payload import make_file, sha256_file  # noqa: E402

MTU = 1420
TUN_ADDR = "10.201.0.1/24"
TARGET = "10.202.0.2"     # routed into the TUN device
UP_A, UP_B = "10.203.0.1/24", "10.203.0.2/24"
UPSTREAM = "10.203.0.2"
BIG = 100 * 1024 * 1024
# The harness's fault rates for the lossy run (no netem on these kernels).
LOSSY = ["--loss", "0.02", "--reorder", "0.01", "--dup", "0.005"]


class Setup:
    def __init__(self, h, harness, extra, workdir, multi_queue=False):
        self.h = h
        self.work = workdir
        self.app = h.namespace("app")
        self.up = h.namespace("up")
        h.veth(self.app, UP_A, self.up, UP_B)
        for ns, dev in ((self.app, "veth0"), (self.up, "veth1")):
            h.run(ns, ["ip", "link", "set", dev, "mtu", str(MTU)])
        h.run(self.app, ["ip", "tuntap", "add", "dev", "ktun0", "mode", "tun", *(["multi_queue"] if multi_queue else [])])
        h.run(self.app, ["ip", "addr", "add", TUN_ADDR, "dev", "ktun0"])
        h.run(self.app, ["ip", "link", "set", "ktun0", "mtu", str(MTU), "up"])
        h.run(self.app, ["ip", "route", "add", "10.202.0.0/16", "dev", "ktun0"])
        self.log_path = os.path.join(workdir, "harness.log")
        self.log = open(self.log_path, "w")
        self.harness = h.start(self.app, [harness, "--tun", "ktun0", "--addr", TUN_ADDR, "--mtu", str(MTU),
                                          "--upstream", UPSTREAM, *extra], stderr=self.log)
        deadline = time.monotonic() + 5
        while "ready" not in self.harness_log():
            if time.monotonic() > deadline or self.harness.poll() is not None:
                raise RuntimeError("harness did not start:\n" + self.harness_log())
            time.sleep(0.02)

    def harness_log(self):
        with open(self.log_path) as f:
            return f.read()

    def app_run(self, argv, timeout=120 * SLACK, **kw):
        return self.h.run(self.app, argv, timeout=timeout, **kw)

    def serve(self, argv, port, **kw):
        proc = self.h.start(self.up, argv, **kw)
        self.h.wait_port(self.up, port)
        return proc


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.items.append(what)


def run_transfers(s, f, label):
    big = os.path.join(s.work, "big.bin")
    if not os.path.exists(big):
        make_file(big, BIG, 1)
    want = sha256_file(big)

    # curl fetches 100 MB (data flows from the stack to the kernel).
    www = s.serve(["/usr/bin/python3", "-m", "http.server", "8000", "--bind", UPSTREAM, "--directory", s.work],
                  8000, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    got = os.path.join(s.work, "got.bin")
    t0 = time.monotonic()
    r = s.app_run(["curl", "-sS", "--max-time", "150", "-o", got, f"http://{TARGET}:8000/big.bin"], check=False)
    f.check(r.returncode == 0 and sha256_file(got) == want,
            f"{label}: curl 100 MB download intact ({time.monotonic() - t0:.1f} s)")
    os.unlink(got)
    www.terminate()

    # socat sends 100 MB (data flows from the kernel into the stack).
    up_path = os.path.join(s.work, "up.bin")
    sink = s.serve(["socat", "-u", "TCP-LISTEN:9000,reuseaddr", f"OPEN:{up_path},creat,trunc"], 9000)
    t0 = time.monotonic()
    r = s.app_run(["socat", "-u", f"OPEN:{big}", f"TCP:{TARGET}:9000"], check=False)
    sink.wait(timeout=60 * SLACK)
    f.check(r.returncode == 0 and sha256_file(up_path) == want,
            f"{label}: socat 100 MB upload intact ({time.monotonic() - t0:.1f} s)")
    os.unlink(up_path)

    # Half-close: the client finishes sending, the server answers afterwards over
    # the still-open other half.
    small = os.path.join(s.work, "small.bin")
    make_file(small, 3 * 1024 * 1024 + 17, 2)
    hs = s.serve(["socat", "TCP-LISTEN:9001,reuseaddr", "EXEC:sha256sum"], 9001)
    with open(small, "rb") as stdin:
        r = s.app_run(["socat", "-t", "30", "-", f"TCP:{TARGET}:9001"], stdin=stdin, capture_output=True,
                      check=False)
    hs.wait(timeout=30 * SLACK)
    f.check(r.returncode == 0 and r.stdout.decode().split()[:1] == [sha256_file(small)],
            f"{label}: socat half-close: reply after our FIN")

    # iperf3 for 10 s in both directions. One server per direction: a server still
    # tearing down the first test over a lossy path answers "busy" to the second.
    for rev, port in (([], 5201), (["-R"], 5202)):
        perf = s.serve(["iperf3", "-s", "-1", "-B", UPSTREAM, "-p", str(port)], port,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = s.app_run(["iperf3", "-c", TARGET, "-p", str(port), "-t", "10", "--json", *rev], capture_output=True,
                      check=False, timeout=60 * SLACK)
        rate = 0.0
        try:
            rate = json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"]
        except (ValueError, KeyError):
            pass
        f.check(r.returncode == 0 and rate > 0,
                f"{label}: iperf3 -t 10 {'-R' if rev else 'forward'} completes ({rate / 1e6:.0f} Mbit/s)")
        perf.terminate()


def parallel_iperf(s, f, label, flows):
    """Many flows at once in each direction: with several queues each flow must stay
    with the stack that accepted it, or that stack's resets break the run."""
    for rev, port in (([], 5203), (["-R"], 5204)):
        perf = s.serve(["iperf3", "-s", "-1", "-B", UPSTREAM, "-p", str(port)], port,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = s.app_run(["iperf3", "-c", TARGET, "-p", str(port), "-t", "5", "-P", str(flows), "--json", *rev],
                      capture_output=True, check=False, timeout=60 * SLACK)
        streams, rate = 0, 0.0
        try:
            end = json.loads(r.stdout)["end"]
            streams = sum(1 for st in end["streams"] if st["receiver"]["bytes"] > 0)
            rate = end["sum_received"]["bits_per_second"]
        except (ValueError, KeyError):
            pass
        f.check(r.returncode == 0 and streams == flows,
                f"{label}: iperf3 -P {flows} {'-R' if rev else 'forward'}: every flow carried data "
                f"({streams} of {flows}, {rate / 1e6:.0f} Mbit/s)")
        perf.terminate()


def pausing_reader_test(s, f):
    """A reader that stops for 5 s and resumes loses nothing, whichever side pauses."""
    data_path = os.path.join(s.work, "pause.bin")
    size = 8 * 1024 * 1024
    make_file(data_path, size, 3)
    want = sha256_file(data_path)
    reader = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pausing_reader.py")

    # The application pauses: our sends meet a closed window and persist.
    src = s.serve(["socat", "-u", f"OPEN:{data_path}", "TCP-LISTEN:9100,reuseaddr"], 9100)
    r = s.app_run(["/usr/bin/python3", reader, "connect", TARGET, "9100"], capture_output=True, check=False,
                  timeout=60 * SLACK)
    src.wait(timeout=10 * SLACK)
    f.check(r.returncode == 0 and r.stdout.decode().strip() == want, "application reader paused 5 s: intact")

    # The upstream reader pauses: our receive window closes; the update after the
    # relay drains it reopens the kernel's sending.
    out_path = os.path.join(s.work, "pause-sum.txt")
    srv = s.serve(["/usr/bin/python3", reader, "listen", UPSTREAM, "9101"], 9101,
                  stdout=open(out_path, "w"))
    r = s.app_run(["socat", "-u", f"OPEN:{data_path}", f"TCP:{TARGET}:9101"], check=False, timeout=60 * SLACK)
    srv.wait(timeout=30 * SLACK)
    with open(out_path) as fh:
        got = fh.read().strip()
    f.check(r.returncode == 0 and got == want, "upstream reader paused 5 s: intact")


KEEPALIVE_MS = 1000
TIMEOUT_MS = 4000


def keepalive_test(s, f):
    """The harness drops all the kernel sends on port 9200 once established: probes
    go out at the keep-alive interval and the idle timeout resets the connection."""
    pcap = os.path.join(s.work, "ka.txt")
    dump = s.h.start(s.app, ["tcpdump", "-i", "ktun0", "-n", "-l", "-tt", "-S", "tcp port 9200"],
                     stdout=open(pcap, "w"), stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    idle = s.serve(["socat", "TCP-LISTEN:9200,reuseaddr", "SYSTEM:sleep 30"], 9200)
    reader = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pausing_reader.py")
    t0 = time.monotonic()
    r = s.app_run(["/usr/bin/python3", reader, "idle", TARGET, "9200"], capture_output=True, check=False,
                  timeout=30 * SLACK)
    waited = time.monotonic() - t0
    time.sleep(0.3)
    dump.terminate()
    dump.wait()
    idle.terminate()
    f.check(r.stdout.decode().strip() == "reset", f"idle connection reset ({r.stdout.decode().strip()})")
    lines = open(pcap).read().splitlines()
    # Lines: "TS IP 10.202.0.2.9200 > 10.201.0.1.PORT: Flags [X], seq ..., length 0"
    stamps, rst = [], None
    established = None
    for line in lines:
        m = re.match(r"(\d+\.\d+) IP 10\.202\.0\.2\.9200 > .*Flags \[([^\]]+)\]", line)
        if not m:
            continue
        ts, flags = float(m.group(1)), m.group(2)
        if flags == "S.":
            established = ts
        elif flags == "." and "length 0" in line and established is not None:
            stamps.append(ts)
        elif "R" in flags:
            rst = ts
    f.check(established is not None and rst is not None, "tcpdump saw the handshake and the reset")
    if established is None or rst is None:
        print("\n".join(lines[-20:]))
        return
    probes = [t for t in stamps if t < rst]
    gaps = [b - a for a, b in zip([established] + probes, probes)]
    ok_gaps = len(probes) >= 2 and all(0.7 < g < 1.6 for g in gaps)
    f.check(ok_gaps, f"keep-alive probes every {KEEPALIVE_MS} ms: gaps {[round(g, 2) for g in gaps]}")
    f.check(3.5 < rst - established < 5.5 and waited < 10,
            f"reset at the {TIMEOUT_MS} ms idle timeout: {rst - established:.2f} s")
    f.check(re.search(r"closed .*:9200 Closed reset", s.harness_log()) is not None, "harness closed it")


def offload_setup(h, harness, extra, work, f, multi_queue=False):
    s = Setup(h, harness, ["--offload", *extra], work, multi_queue)
    f.check("harness: offload on" in s.harness_log(), "the kernel took the offload settings")
    return s


def main():
    harness, mode = sys.argv[1], sys.argv[2]
    offload = mode.endswith("-offload")
    mode = mode.removesuffix("-offload")
    f = Failures()
    with Harness() as h, tempfile.TemporaryDirectory(prefix="kuvo-tcpip-") as work:
        def setup(extra, multi_queue=False):
            if offload:
                return offload_setup(h, harness, extra, work, f, multi_queue)
            return Setup(h, harness, extra, work, multi_queue)

        tag = " (offload)" if offload else ""
        if mode == "transfers":
            run_transfers(setup([]), f, "lossless" + tag)
        elif mode == "lossy":
            s = setup([*LOSSY, "--seed", "20261217"])
            run_transfers(s, f, "lossy" + tag)
            print(s.harness_log().splitlines()[-1] if s.harness_log() else "")
        elif mode == "multiqueue":
            s = setup(["--queues", "4"], multi_queue=True)
            run_transfers(s, f, "multi-queue" + tag)
            parallel_iperf(s, f, "multi-queue" + tag, 16)
        elif mode == "pause":
            pausing_reader_test(setup([]), f)
        elif mode == "fallback":
            s = Setup(h, harness, ["--offload", "--offload-refused"], work)
            f.check("harness: offload refused" in s.harness_log(), "the refused offload was reported")
            run_transfers(s, f, "after refused offload")
        elif mode == "keepalive":
            keepalive_test(Setup(h, harness, ["--keepalive-ms", str(KEEPALIVE_MS), "--timeout-ms", str(TIMEOUT_MS),
                                               "--blackhole-port", "9200"], work), f)
        else:
            print("unknown mode", mode)
            return 2
    if f.items:
        print("failed:", *f.items, sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
