#!/usr/bin/python3
"""The tunnel under load (the setup of tunnel_netns.py, an echo server outside): many
connections at once, each moving data both ways with every byte checked, on a quiet
tunnel, across a reload every 5 s, while the echo server is killed and started again,
and while the engine itself is killed (then --restore must leave the host clean).

A connection cut by a reload or by the peer must end (a reset or an end of stream,
never a stall) with what arrived a correct prefix of what was sent; a new connection
after each reload, and after the peer is back, must get its echo, and the counters
endpoint must answer at once after each reload; the engine's memory and descriptors
must come back to about their idle level once the load is over.

usage: load_netns.py KUVOENGINE [SLOTS [SECONDS [PHASE...]]]
       PHASE: tunnel (quiet, reloads, peer restart), quiet (alone) or killed;
       tunnel and killed by default.
Needs root (namespaces); skipped without it.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import Harness, not_root_exit_code  # noqa: E402
import tunnel_netns as tn  # noqa: E402

ECHO_PORT = 7007
STATS_PORT = 9478
SECRET = "load"
LOAD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "echo_load.py")
RELOAD_EVERY = 5
# Above the idle level once the load is over: descriptors, and memory the allocator
# may keep in its caches.
FD_MARGIN = 8
RSS_MARGIN_KB = 24 * 1024
RSS_SETTLED_KB = 4 * 1024
SETTLE_LIMIT = 45


def usage(pid):
    """(resident kB, open descriptors) of a process."""
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def ends_of(results):
    ends = {}
    for r in results:
        ends[r["end"]] = ends.get(r["end"], 0) + 1
    return ends


class LoadTest(tn.Test):
    figures = []

    def setup(self):
        super().setup()
        # The kernels' TCP on both sides of the tunnel uses Reno, not the host's default.
        # With BBR a connection that saw its round trips stretch to seconds on a busy
        # machine, and timed out on them, can keep pacing itself at a few kB/s long after
        # the machine is idle again, with the engine's window open and every segment
        # acknowledged at once: a crawl of the application's kernel, not of the tunnel.
        # Reno is always built in and always allowed.
        for ns in (self.app, self.out):
            self.h.run(ns, ["sysctl", "-q", "-w", "net.ipv4.tcp_congestion_control=reno"])

    def figure(self, text):
        self.figures.append(text)
        print(text, flush=True)

    def start_echo(self):
        self.echo = self.h.start(self.out, ["/usr/bin/python3", LOAD, "serve", tn.WEB, str(ECHO_PORT)])
        self.h.wait_port(self.out, ECHO_PORT)

    def start_load(self, slots, seconds):
        return self.h.start(self.app, ["/usr/bin/python3", LOAD, "load", tn.WEB, str(ECHO_PORT), str(slots),
                                       str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish_load(self, proc, seconds):
        try:
            # The load's own limits: the opening, the seconds, the drain after them.
            out, err = proc.communicate(timeout=seconds + 300)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        self.check(proc.returncode == 0, f"load client: {proc.returncode} {err[-2000:]}")
        return [json.loads(line) for line in out.splitlines()]

    def load(self, slots, seconds):
        return self.finish_load(self.start_load(slots, seconds), seconds)

    def echo_once(self):
        return self.h.run(self.app, ["/usr/bin/python3", LOAD, "once", tn.WEB, str(ECHO_PORT)],
                          check=False, timeout=60).returncode == 0

    def counters(self):
        """(upload, download) totals from the counters endpoint, asked once; None without an answer."""
        got = self.h.run(self.app, ["curl", "-sS", "--max-time", "10", "-H", f"Authorization: Bearer {SECRET}",
                                    f"http://127.0.0.1:{STATS_PORT}/connections"],
                         capture_output=True, text=True, check=False)
        try:
            body = json.loads(got.stdout)
            return body["uploadTotal"], body["downloadTotal"]
        except (ValueError, KeyError, TypeError):
            print(f"counters: {got.returncode} {got.stdout[:200]!r} {got.stderr[:200]!r}", flush=True)
            return None

    def tun_bytes(self):
        got = self.h.run(self.app, ["cat", "/sys/class/net/kuvotun/statistics/rx_bytes"], capture_output=True,
                         text=True, check=False)
        return int(got.stdout) if got.returncode == 0 else 0

    def wait_traffic(self, amount=8 << 20, timeout=60):
        start = self.tun_bytes()
        return self.check(self.wait_for(lambda: self.tun_bytes() - start >= amount, timeout),
                          f"less than {amount} bytes through the tunnel in {timeout} s")

    def engine_pid(self, engine):
        # The namespace, mount and env wrappers exec one another: the pid ends up the engine's.
        def comm():
            try:
                with open(f"/proc/{engine.proc.pid}/comm") as f:
                    return f.read().strip()
            except OSError:
                return ""

        name = os.path.basename(self.engine)[:15]
        self.check(self.wait_for(lambda: comm() == name, 5), f"pid {engine.proc.pid} is {comm()!r}")
        return engine.proc.pid

    def alive(self, engine, what):
        code = engine.proc.poll()
        return self.check(code is None, f"{what}: the engine ended with {code}; log tail:\n{engine.log()[-4000:]}")

    def check_cut(self, what, results, allowed):
        stalled = [r for r in results if r["end"] in ("stalled", "overtime", "connect: TimeoutError")]
        self.check(not stalled, f"{what}: {len(stalled)} sessions hung, first {stalled[:3]}")
        wrong = [r for r in results if not (r["prefix_ok"] and r["received"] <= r["sent"])]
        self.check(not wrong, f"{what}: {len(wrong)} sessions got wrong bytes, first {wrong[:3]}")
        bad = [r for r in results if not (r["complete"] or r["end"] in allowed)]
        self.check(not bad, f"{what}: {len(bad)} sessions ended badly, first {bad[:3]}")

    def run_tunnel(self, slots, seconds, quiet_only=False):
        self.start_echo()
        doc = tn.document()
        doc["experimental"] = {"stats_api": {"external_controller": f"127.0.0.1:{STATS_PORT}", "secret": SECRET}}
        base = self.write_config("stats", doc)
        engine = self.start(base)
        if not self.check(engine.line() == '{"ok":true}', f"start; log:\n{engine.log()}"):
            engine.close()
            return
        pid = self.engine_pid(engine)
        self.h.wait_port(self.app, STATS_PORT)

        # Idle is measured after a short warm-up load: the first connections set up
        # pools and caches that stay.
        self.load(2 * 32, 3)
        time.sleep(2)
        idle = usage(pid)

        before = self.counters()
        results = self.load(slots, seconds)
        after = self.counters()
        moved = sum(r["received"] for r in results)
        self.figure(f"quiet: {slots} connections x {seconds:g} s, {len(results)} sessions, "
                    f"{moved / 1e6:.1f} MB echoed (each way), ends {ends_of(results)}")
        bad = [r for r in results if not (r["complete"] and r["sent"] > 0)]
        self.check(len(results) == slots and not bad,
                   f"quiet: {len(results)} sessions for {slots} slots, {len(bad)} failed, first {bad[:3]}")
        # The counters saw at least what the connections moved.
        if self.check(before and after, "no counters around the quiet load"):
            up, down = after[0] - before[0], after[1] - before[1]
            self.figure(f"counters over the quiet load: upload +{up / 1e6:.1f} MB, download +{down / 1e6:.1f} MB")
            self.check(up >= moved and down >= moved, f"counters +{up}/+{down} for {moved} bytes each way")

        if quiet_only or not self.alive(engine, "after the quiet load"):
            engine.close()
            return
        self.reloading(engine, base, slots, seconds)
        if os.environ.get("KUVO_LOAD_LOG"):
            with open(os.environ["KUVO_LOAD_LOG"], "w") as f:
                f.write(engine.log())
        if not self.alive(engine, "after the reloads"):
            return

        # Back to about the idle level once the load is over (the heap is trimmed on
        # the engine's own schedule).
        def settled():
            rss, fds = usage(pid)
            return fds <= idle[1] + FD_MARGIN and rss <= idle[0] + RSS_SETTLED_KB

        # Waits for the trim, if it comes, for the figure; the margin is what must hold.
        loaded = usage(pid)
        self.wait_for(settled, SETTLE_LIMIT)
        after = usage(pid)
        self.figure(f"engine: idle {idle[0] // 1024} MB RSS, {idle[1]} fds; right after the load "
                    f"{loaded[0] // 1024} MB, {loaded[1]} fds; settled {after[0] // 1024} MB, {after[1]} fds")
        self.check(after[1] <= idle[1] + FD_MARGIN, f"descriptors: idle {idle[1]}, after {after[1]}")
        self.check(after[0] <= idle[0] + RSS_MARGIN_KB, f"RSS: idle {idle[0]} kB, after {after[0]} kB")

        self.peer_restart(engine, pid)

        code = engine.close()
        self.check(code == 0, f"exit code {code}")
        self.expect_clean("end of input after the load")

    def reloading(self, engine, base, slots, seconds):
        reloads, answered, fresh, stop = [], [], [], threading.Event()

        def reloader():
            try:
                while not stop.wait(RELOAD_EVERY):
                    engine.send(json.dumps({"cmd": "reload", "config": base}))
                    reloads.append(engine.line(timeout=30))
                    # The counters endpoint answers as soon as the reload has.
                    answered.append(self.counters() is not None)
                    fresh.append(self.echo_once())
            except (OSError, AssertionError) as e:
                reloads.append(f"{type(e).__name__}: {str(e)[:200]}")

        proc = self.start_load(slots, seconds)
        thread = threading.Thread(target=reloader, daemon=True)
        thread.start()
        results = self.finish_load(proc, seconds)
        stop.set()
        thread.join(timeout=60)
        moved = sum(r["received"] for r in results)
        complete = sum(1 for r in results if r["complete"])
        self.figure(f"reloading: {len(reloads)} reloads, {len(results)} sessions in {slots} slots, "
                    f"{complete} complete, {moved / 1e6:.1f} MB echoed, ends {ends_of(results)}")
        # Each reload waits for the previous one and its new connection: a slow machine fits fewer.
        self.check(len(reloads) >= min(3, seconds // RELOAD_EVERY) and all(r == '{"ok":true}' for r in reloads),
                   f"reload answers {reloads}")
        self.check(fresh and all(fresh), f"new connections right after the reloads: {fresh}")
        self.check(answered and all(answered), f"counters right after the reloads: {answered}")
        self.check({r["slot"] for r in results} == set(range(slots)), "a slot without a session")
        # A connection whose handshake a reload cuts short: the kernel reports the reset to
        # a busy client's connect, before it saw the connection open. A SYN the engine
        # refused outright would be "connect: ConnectionRefusedError".
        self.check_cut("reloading", results, ("eof", "ConnectionResetError", "connect: ConnectionResetError"))
        self.check(self.echo_once(), "no echo after the reloads")

    def peer_restart(self, engine, pid, slots=100, seconds=20):
        proc = self.start_load(slots, seconds)
        self.wait_traffic()
        self.echo.send_signal(signal.SIGKILL)
        self.echo.wait(timeout=10)
        time.sleep(2)
        self.start_echo()
        results = self.finish_load(proc, seconds)
        moved = sum(r["received"] for r in results)
        self.figure(f"peer restart: {len(results)} sessions in {slots} slots, {moved / 1e6:.1f} MB echoed, "
                    f"ends {ends_of(results)}")
        # Sessions opened while the server was down are refused or reset at once. A server
        # that dies with nothing unread closes with a FIN, which reaches the application
        # as the end of its stream; the next write to the dead server then fails and the
        # flow is reset, and Linux reports a reset that comes after the peer's FIN as a
        # broken pipe.
        self.check_cut("peer restart", results, ("eof", "ConnectionResetError", "BrokenPipeError",
                                                 "connect: ConnectionRefusedError", "connect: ConnectionResetError"))
        self.check(any(not r["complete"] for r in results), "no session was cut by the peer's end")
        self.check(engine.proc.poll() is None and usage(pid), "engine gone after the peer restart")
        self.check(self.echo_once(), "no echo after the peer restart")

    def run_killed(self, slots):
        if getattr(self, "echo", None) is None or self.echo.poll() is not None:
            self.start_echo()

        def busy():
            proc = self.start_load(slots, 60)
            start = self.tun_bytes()
            # The bulk of the load starts once every connection is open.
            self.wait_traffic(32 << 20, timeout=180)
            self.figure(f"killed: SIGKILL under a load of {slots} connections, "
                        f"{(self.tun_bytes() - start) / 1e6:.1f} MB through the tunnel before it")
            return proc.kill

        # The killed engine's tunnel, routes and DNS hand-over undone by --restore...
        super().run_killed(busy)
        # ...leave nothing in the way of the next start.
        engine = self.start(self.write_config("base", tn.document()))
        self.check(engine.line() == '{"ok":true}', f"start after kill and restore; log:\n{engine.log()}")
        self.check(self.echo_once(), "no echo after kill, restore and a new start")
        self.check(engine.close() == 0, "exit code after kill, restore and a new start")


def main():
    if os.geteuid() != 0:
        return not_root_exit_code()
    engine = os.path.abspath(sys.argv[1])
    slots = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30
    phases = sys.argv[4:] or ["tunnel", "killed"]
    with Harness() as h, tempfile.TemporaryDirectory(prefix="kuvo-load-") as work:
        t = LoadTest(h, work, engine)
        t.setup()
        for phase in phases:
            if phase in ("tunnel", "quiet"):
                t.run_tunnel(slots, seconds, quiet_only=phase == "quiet")
            else:
                t.run_killed(slots)
    print("figures:\n  " + "\n  ".join(LoadTest.figures))
    print(f"{len(t.failures)} failures")
    return 1 if t.failures else 0


if __name__ == "__main__":
    sys.exit(main())
