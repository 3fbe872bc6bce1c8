#!/usr/bin/python3
"""The service's engine supervision with the real engine, in namespaces of the test's own:
a driver program that links the supervision code is copied with kuvoengine into a
temporary directory (the service finds the engine beside itself) and run in the
application namespace of the engine's tunnel test, with the same resolvectl, resolvconf
and pkill stubs.

A plain direct document with the counters endpoint: the start reports the connected
event, kuvotun is up, curl through it raises the totals, a ping gives one value per
target; a stop ends with kuvotun gone and the DNS undone. Then a second run whose engine
is killed: the real --restore runs (revert, flush, no IPv6 unreachable routes left) and
the client hears the disconnected event.

usage: engine_run_netns.py DRIVER KUVOENGINE
Needs root (namespaces); skipped without it.
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "engine"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import tunnel_netns as tunnel  # noqa: E402
from netns_run import run_in_namespaces  # noqa: E402

PORT = 19788
SECRET = "5e" * 32
CONNECTED = {"event": "state", "msg": "✅ Туннель Kuvo успешно поднят.", "state": "connected"}
DISCONNECTED = {"event": "state", "msg": "", "state": "disconnected"}


class Driver:
    """The driver in the application namespace, its pkill stub bind-mounted in a mount
    namespace of its own; results and events are read as JSON lines."""

    def __init__(self, t, program):
        script = 'mount --bind "$1" "$(command -v pkill)" && shift && exec "$@"'
        env = {"PATH": f"{t.work}/bin:/usr/sbin:/usr/bin:/sbin:/bin", "KUVO_ENGINE_LOG": "debug"}
        self.proc = t.h.start(t.app, ["unshare", "-m", "--", "sh", "-c", script, "sh", f"{t.work}/bin/pkill",
                                      "env", "-i", *[f"{k}={v}" for k, v in env.items()], program],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.results, self.events, self.err = queue.Queue(), queue.Queue(), []
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for raw in self.proc.stdout:
            line = json.loads(raw)
            (self.events if "event" in line else self.results).put(line)

    def _read_err(self):
        for raw in self.proc.stderr:
            self.err.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def ask(self, timeout=120, **command):
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        self.proc.stdin.flush()
        try:
            return self.results.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no answer to {command}; log:\n" + self.log())

    def event(self, timeout=20):
        try:
            return self.events.get(timeout=timeout)
        except queue.Empty:
            return None

    def log(self):
        return "\n".join(self.err)

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def with_stats(t):
    doc = tunnel.document()
    doc["experimental"] = {"stats_api": {"external_controller": f"127.0.0.1:{PORT}", "secret": SECRET}}
    return t.write_config("stats", doc)


def start(t, driver, config, what):
    t.reset_calls()
    got = driver.ask(cmd="start", config=config, secret=SECRET, port=PORT)
    if not t.check(got == {"result": "started"}, f"{what}: start {got}; log:\n{driver.log()}"):
        return False
    return t.check(driver.event() == CONNECTED, f"{what}: no connected event")


def run_stop(t, driver, config):
    if not start(t, driver, config, "stop run"):
        return
    t.check("kuvotun" in t.ip("link", "show"), "kuvotun is not up")
    before = driver.ask(cmd="totals")["totals"]
    t.check(before is not None, f"no totals from the engine; log:\n{driver.log()}")
    # The service asks resolvectl about the link half a second into the run; the lookup
    # waits for that, so that it always sees the namespace's resolver after the check.
    t.check(t.wait_for(lambda: "resolvectl dns kuvotun" in t.calls(), 5),
            f"no registration check: {t.calls()}")
    got = t.curl()
    t.check(got.returncode == 0 and got.stdout == "kuvo page\n", f"curl: {got.returncode} {got.stderr}")
    after = driver.ask(cmd="totals")["totals"]
    t.check(before is not None and after is not None and after[1] > before[1] and after[0] > before[0],
            f"totals did not grow: {before} → {after}")
    targets = [f"{tunnel.WEB}:8000/web.kuvo.test", "node.kuvo.test:443"]
    delays = driver.ask(cmd="ping", targets=targets)["ping"]
    t.check(isinstance(delays, list) and len(delays) == len(targets), f"ping: {delays}")

    t.reset_calls()
    t.check(driver.ask(cmd="stop") == {"result": "stopped"}, "stop")
    t.check(t.wait_for(lambda: "kuvotun" not in t.ip("link", "show"), 5), "kuvotun after the stop")
    t.expect_clean("stop")
    t.check(driver.ask(cmd="totals") == {"totals": None}, "totals after the stop")
    t.check(driver.event(timeout=1) is None, "an event after an ordered stop")


def run_killed(t, driver, config):
    if not start(t, driver, config, "killed run"):
        return
    pid = driver.ask(cmd="pid")["pid"]
    if not t.check(pid > 0, "no engine pid"):
        return
    t.reset_calls()
    os.kill(pid, 9)
    t.check(driver.event() == DISCONNECTED, f"no disconnected event; log:\n{driver.log()}")
    # The log comes on another stream than the event: give it a moment.
    t.check(t.wait_for(lambda: "имена системы возвращены после падения движка" in driver.log(), 5),
            "no restore line")
    t.check(t.wait_for(lambda: "kuvotun" not in t.ip("link", "show"), 5), "kuvotun after the kill")
    t.expect_clean("kill -9", node_routes=False)


def main():
    driver_program, engine = (os.path.abspath(p) for p in sys.argv[1:3])

    def run(t):
        install = f"{t.work}/install"
        os.makedirs(install)
        shutil.copy(driver_program, f"{install}/kuvocore-driver")
        shutil.copy(engine, f"{install}/kuvoengine")
        driver = Driver(t, f"{install}/kuvocore-driver")
        config = with_stats(t)
        run_stop(t, driver, config)
        run_killed(t, driver, config)
        t.check(driver.close() == 0, "driver exit code")
        if t.failures:
            print(driver.log())

    return run_in_namespaces("kuvo-engine-run-", lambda h, work: tunnel.Test(h, work, engine), run)


if __name__ == "__main__":
    sys.exit(main())
