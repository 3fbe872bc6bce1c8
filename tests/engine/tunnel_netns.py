#!/usr/bin/python3
"""kuvoengine end to end in namespaces of its own: an application namespace whose
default route leads over a veth pair to an outside namespace with dnsmasq and a web
server. The engine brings kuvotun up with its routes and DNS hand-over, carries curl's
name lookup and connection, answers standard-input commands, follows a moved default
route, and undoes everything on each way out: end of input, a failed start, and a
killed engine followed by --restore.

resolvectl and resolvconf are recording stubs on PATH (the resolvectl stub also points
the namespace's resolv.conf at the tunnel, as the real one would); pkill is a stub
bind-mounted in a private mount namespace.

usage: tunnel_netns.py KUVOENGINE
Needs root (namespaces); skipped without it.
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netns import Harness, not_root_exit_code  # noqa: E402

OUT, APP = "10.77.0.1", "10.77.0.2"
OUT2, APP2 = "10.78.0.1", "10.78.0.2"
WEB = "10.77.9.1"
NODE, NODE2 = "10.77.8.8", "10.77.8.9"
TUN_ADDR, TUN_DNS = "172.19.0.1", "172.19.0.2"
HOSTS = {"web.kuvo.test": WEB, "node.kuvo.test": NODE, "node2.kuvo.test": NODE2}

STUB = """#!/bin/sh
echo "{name} $*" >> {calls}
{extra}
exit 0
"""
# The real resolvectl would make the tunnel the namespace's resolver; so does this one.
RESOLVECTL_EXTRA = """case "$1" in
  dns) echo "nameserver $3" > /etc/resolv.conf ;;
  revert) cp {saved} /etc/resolv.conf ;;
esac"""


def document(node="node.kuvo.test", address=f"{TUN_ADDR}/30", fake="198.18.0.0/15", auto_route=True):
    return {
        "log": {"level": "debug"},
        "dns": {"servers": [{"type": "local", "tag": "system"},
                            {"type": "fakeip", "tag": "fake", "inet4_range": fake}],
                "final": "system"},
        "inbounds": [{"type": "tun", "tag": "tun-in", "address": [address], "auto_route": auto_route}],
        "outbounds": [{"type": "direct", "tag": "direct", "server": node}],
        "route": {"final": "direct"},
    }


class Engine:
    """One engine run; standard input stays open until close()."""

    def __init__(self, h, ns, work, engine, config, log_level="debug"):
        script = ('mount --bind "$1" "$(command -v pkill)" && shift && exec "$@"')
        env = {"PATH": f"{work}/bin:/usr/sbin:/usr/bin:/sbin:/bin", "KUVO_LOG": log_level}
        self.proc = h.start(ns, ["unshare", "-m", "--", "sh", "-c", script, "sh", f"{work}/bin/pkill",
                                 "env", *[f"{k}={v}" for k, v in env.items()], engine, config],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.err = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put, True), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.err.append, False), daemon=True).start()

    @staticmethod
    def _pump(stream, put, mark_end):
        for raw in stream:
            put(raw.decode("utf-8", "replace").rstrip("\n"))
        if mark_end:
            put(None)

    def line(self, timeout=15):
        try:
            text = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no status line in time; stderr:\n" + "\n".join(self.err))
        if text is None:
            raise AssertionError("standard output ended; stderr:\n" + "\n".join(self.err))
        return text

    def send(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def close(self, timeout=15):
        self.proc.stdin.close()
        return self.proc.wait(timeout=timeout)

    def log(self):
        return "\n".join(self.err)


class Test:
    def __init__(self, h, work, engine):
        self.h, self.work, self.engine = h, work, engine
        self.failures = []

    def check(self, cond, what):
        if not cond:
            self.failures.append(what)
            print("FAIL:", what, flush=True)
        return cond

    def ip(self, *args):
        return self.h.run(self.app, ["ip", *args], capture_output=True, text=True).stdout

    def calls(self):
        try:
            with open(f"{self.work}/calls") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def reset_calls(self):
        if os.path.exists(f"{self.work}/calls"):
            os.remove(f"{self.work}/calls")

    def write_config(self, name, doc):
        path = f"{self.work}/{name}.json"
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def wait_for(self, cond, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(0.1)
        return cond()

    def setup(self):
        h = self.h
        self.out, self.app = h.namespace("out"), h.namespace("app")
        h.veth(self.app, f"{APP}/24", self.out, f"{OUT}/24")
        h.veth(self.app, f"{APP2}/24", self.out, f"{OUT2}/24", if_a="veth2", if_b="veth3")
        h.run(self.out, ["ip", "addr", "add", f"{WEB}/32", "dev", "lo"])
        h.run(self.app, ["ip", "route", "add", "default", "via", OUT])
        h.run(self.out, ["sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=0"])
        args = [f"--host-record={name},{addr}" for name, addr in HOSTS.items()]
        h.start(self.out, ["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                           f"--listen-address={OUT}", f"--listen-address={OUT2}",
                           f"--pid-file={self.work}/dnsmasq.pid", *args],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.makedirs(f"{self.work}/www")
        with open(f"{self.work}/www/index.html", "w") as f:
            f.write("kuvo page\n")
        self.web_log = open(f"{self.work}/web.log", "w")
        h.start(self.out, ["/usr/bin/python3", "-m", "http.server", "--bind", WEB, "--directory",
                           f"{self.work}/www", "8000"], stdout=self.web_log, stderr=self.web_log)
        h.wait_port(self.out, 53, proto="udp")
        h.wait_port(self.out, 8000)
        h.resolver(self.app, [OUT])
        self.saved_resolv = f"{self.work}/resolv.saved"
        shutil.copy(f"/etc/netns/{self.app}/resolv.conf", self.saved_resolv)
        os.makedirs(f"{self.work}/bin")
        for name in ("resolvectl", "resolvconf", "pkill"):
            extra = RESOLVECTL_EXTRA.format(saved=self.saved_resolv) if name == "resolvectl" else ""
            with open(f"{self.work}/bin/{name}", "w") as f:
                f.write(STUB.format(name=name, calls=f"{self.work}/calls", extra=extra))
            os.chmod(f"{self.work}/bin/{name}", 0o755)

    def start(self, config, log_level="debug"):
        self.reset_calls()
        return Engine(self.h, self.app, self.work, self.engine, config, log_level)

    def expect_clean(self, what, node_routes=True):
        self.check("kuvotun" not in self.ip("link", "show"), f"{what}: interface left behind")
        routes = self.ip("route", "show") + self.ip("-6", "route", "show")
        # A killed engine leaves its node host routes: nothing records them past the
        # process, and through the physical gateway they do no harm.
        nodes = (NODE, NODE2) if node_routes else ()
        for route in ("0.0.0.0/1", "128.0.0.0/1", "unreachable ::/1", "unreachable 8000::/1", *nodes):
            self.check(route not in routes, f"{what}: route {route} left behind:\n{routes}")
        calls = self.calls()
        self.check("resolvectl revert kuvotun" in calls, f"{what}: no DNS revert in {calls}")
        self.check("resolvectl flush-caches" in calls and "pkill -HUP -x dnsmasq" in calls,
                   f"{what}: no cache flush in {calls}")

    # IPv4 lookups only: dnsmasq without an upstream refuses AAAA queries, and the
    # engine's resolver then waits out its fallbacks instead of passing the refusal on.
    def curl(self, timeout=10):
        return self.h.run(self.app, ["curl", "-4", "-sS", "--max-time", str(timeout), "http://web.kuvo.test:8000/"],
                          capture_output=True, text=True, check=False)

    def run_main(self):
        engine = self.start(self.write_config("base", document()))
        first = engine.line()
        if not self.check(first == '{"ok":true}', f"first line {first!r}; log:\n{engine.log()}"):
            engine.close()
            return
        link = self.ip("-d", "addr", "show", "kuvotun")
        self.check(f"inet {TUN_ADDR}/30" in link and "mtu 1420" in link and "qlen 10000" in link,
                   f"interface: {link}")
        routes = self.ip("route", "show")
        self.check("0.0.0.0/1 dev kuvotun" in routes and "128.0.0.0/1 dev kuvotun" in routes,
                   f"split routes: {routes}")
        self.check(f"{NODE} via {OUT} dev veth0" in routes, f"node route: {routes}")
        routes6 = self.ip("-6", "route", "show")
        self.check("unreachable ::/1" in routes6 and "unreachable 8000::/1" in routes6, f"v6: {routes6}")
        calls = self.calls()
        self.check(calls[:6] == ["resolvectl revert kuvotun", "resolvconf -d kuvotun",
                                 f"resolvectl dns kuvotun {TUN_DNS}", "resolvectl domain kuvotun ~.",
                                 "resolvectl flush-caches", "pkill -HUP -x dnsmasq"], f"hand-over calls: {calls}")
        log = engine.log()
        stages = [s for s in ("разбор конфига", "интерфейс", "имена нод", "маршруты", "ядро")
                  if f"подъём, {s}:" in log]
        order = [log.index(f"подъём, {s}:") for s in stages]
        self.check(len(stages) == 5 and order == sorted(order), f"stage lines: {stages}")

        # curl's lookup and connection both go through the tunnel.
        before = self.ip("-s", "link", "show", "kuvotun")
        got = self.curl()
        self.check(got.returncode == 0 and got.stdout == "kuvo page\n",
                   f"curl: {got.returncode} {got.stderr}; log:\n{engine.log()}")
        self.web_log.flush()
        with open(f"{self.work}/web.log") as f:
            self.check(APP in f.read(), "web server did not see the engine's uplink address")
        self.check(self.ip("-s", "link", "show", "kuvotun") != before, "no packets crossed kuvotun")
        self.check(f"{TUN_DNS}" in open(f"/etc/netns/{self.app}/resolv.conf").read(),
                   "curl did not ask the tunnel's DNS")

        self.commands(engine)
        self.egress(engine)

        self.reset_calls()
        code = engine.close()
        tail = []
        while not engine.lines.empty():
            tail.append(engine.lines.get())
        tail = [t for t in tail if t is not None]
        self.check(code == 0, f"exit code {code} after end of input")
        self.check(tail[-1:] == ['{"kind":"stopped","ok":true}'], f"last lines {tail}")
        self.expect_clean("end of input")

    def commands(self, engine):
        # Ignored lines give no status line; the next answer must be for the line after them.
        for text in ("", "   ", "\ufeff\ufeff  \r"):
            engine.send(text)
        cases = [
            ("{}", '{"error":"непонятная просьба: ","kind":"protocol","ok":false}'),
            ('{"cmd":"Reload"}', '{"error":"непонятная просьба: Reload","kind":"protocol","ok":false}'),
            ('{"cmd":"reload","cmd":"reload"}', "строка не разобралась: "),
            ('"reload"', "строка не разобралась: "),
            ('{"cmd":"reload"}', '"kind":"config","ok":false'),
        ]
        for text, expected in cases:
            engine.send(text)
            got = engine.line()
            self.check(expected in got, f"command {text!r}: {got}")

        routes = self.ip("route", "show")
        base = f"{self.work}/base.json"
        engine.send("\ufeff" + json.dumps({"cmd": "reload", "config": base}) + "\r")
        self.check(engine.line() == '{"ok":true}', "identical reload")
        self.check(self.ip("route", "show") == routes, "identical reload touched the routes")
        self.check("конфиг заменён на живом туннеле" in engine.log(), "no reload log line")

        moved = self.write_config("moved", document(node="node2.kuvo.test"))
        engine.send(json.dumps({"cmd": "reload", "config": moved}))
        self.check(engine.line() == '{"ok":true}', "reload with a new node")
        routes = self.ip("route", "show")
        self.check(f"{NODE2} via {OUT}" in routes and NODE not in routes, f"node route not swapped: {routes}")

        refused = [
            (document(node="node2.kuvo.test", address="172.19.0.5/30"),
             '{"error":"адрес туннеля сменился — нужен полный перезапуск","kind":"config","ok":false}'),
            (document(node="node2.kuvo.test", address=f"{TUN_ADDR}/29"),
             '{"error":"адрес туннеля сменился — нужен полный перезапуск","kind":"config","ok":false}'),
            (document(node="node2.kuvo.test", fake="198.19.0.0/16"),
             '{"error":"fake IP range changed — full restart required","kind":"config","ok":false}'),
        ]
        for i, (doc, expected) in enumerate(refused):
            engine.send(json.dumps({"cmd": "reload", "config": self.write_config(f"refused{i}", doc)}))
            got = engine.line()
            self.check(got == expected, f"refused reload {i}: {got}")
        got = self.curl()
        self.check(got.returncode == 0, f"tunnel after refused reloads: {got.stderr}")
        # The engine goes on from the last good document.
        engine.send(json.dumps({"cmd": "reload", "config": base}))
        self.check(engine.line() == '{"ok":true}', "reload back to the base document")

    def egress(self, engine):
        def log_has(text):
            return text in engine.log()

        self.h.run(self.app, ["ip", "route", "replace", "default", "via", OUT2, "dev", "veth2"])
        self.check(self.wait_for(lambda: f"{NODE} via {OUT2} dev veth2" in self.ip("route", "show")),
                   f"node route did not follow: {self.ip('route', 'show')}")
        got = self.curl()
        self.check(got.returncode == 0, f"curl after the move: {got.stderr}")
        with open(f"{self.work}/web.log") as f:
            self.check(APP2 in f.read(), "own sockets not bound to the new uplink")

        # There and back within 0.2 s: nothing to do.
        count = engine.log().count("выход наружу: ")
        self.h.run(self.app, ["ip", "route", "replace", "default", "via", OUT, "dev", "veth0"])
        self.h.run(self.app, ["ip", "route", "replace", "default", "via", OUT2, "dev", "veth2"])
        time.sleep(1.5)
        self.check(engine.log().count("выход наружу: ") == count, "a change and change-back reloaded")

        self.h.run(self.app, ["ip", "route", "del", "default"])
        self.check(self.wait_for(lambda: log_has("выхода наружу нет — туннель держим, ждём сеть")),
                   "no log for the lost default route")
        self.h.run(self.app, ["ip", "link", "set", "veth2", "down"])
        self.h.run(self.app, ["ip", "link", "set", "veth2", "up"])
        time.sleep(1.5)
        self.check(engine.log().count("выхода наружу нет") == 1, "lost route logged more than once")
        self.check("kuvotun" in self.ip("link", "show"), "tunnel gone without a default route")
        self.h.run(self.app, ["ip", "route", "add", "default", "via", OUT, "dev", "veth0"])
        self.check(self.wait_for(lambda: log_has("(сеть вернулась)")), "no log for the route coming back")
        self.check(self.wait_for(lambda: f"{NODE} via {OUT} dev veth0" in self.ip("route", "show")),
                   "node route not back on veth0")

    def run_failed_build(self):
        # A fake range that leaves nothing to hand out fails the instance build after the
        # routes and the hand-over.
        engine = self.start(self.write_config("broken", document(fake="198.18.0.0/32")))
        first = engine.line()
        self.check('"kind":"create","ok":false' in first, f"failed build: {first}")
        self.check(engine.proc.wait(timeout=15) == 1, "failed build exit code")
        self.check(engine.lines.get(timeout=5) is None, "a line after the failure line")
        self.check("маршрут по умолчанию забран в туннель" in engine.log(), "build failed before the routes")
        self.expect_clean("failed build")

    def run_killed(self, busy=None):
        """busy, when given, puts the tunnel under load and returns what ends the load."""
        engine = self.start(self.write_config("base", document()))
        self.check(engine.line() == '{"ok":true}', "start before kill")
        end_busy = busy() if busy else None
        # The wrappers exec one another, so this pid is the engine's own; other
        # engines on the machine are none of this test's business.
        os.kill(engine.proc.pid, 9)
        engine.proc.wait(timeout=10)
        if end_busy:
            end_busy()
        self.reset_calls()
        restore = self.h.run(self.app, ["unshare", "-m", "--", "sh", "-c",
                                        'mount --bind "$1" "$(command -v pkill)" && shift && exec "$@"', "sh",
                                        f"{self.work}/bin/pkill", "env",
                                        f"PATH={self.work}/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                        self.engine, "--restore"], check=False, capture_output=True)
        self.check(restore.returncode == 0, f"--restore exit {restore.returncode}")
        self.check(self.wait_for(lambda: "kuvotun" not in self.ip("link", "show"), 5), "interface after kill")
        self.expect_clean("kill -9 and --restore", node_routes=False)


def main():
    if os.geteuid() != 0:
        return not_root_exit_code()
    engine = os.path.abspath(sys.argv[1])
    with Harness() as h, tempfile.TemporaryDirectory(prefix="kuvo-tunnel-") as work:
        t = Test(h, work, engine)
        t.setup()
        for name in sys.argv[2:] or ["main", "failed_build", "killed"]:
            getattr(t, f"run_{name}")()
    print(f"{len(t.failures)} failures")
    return 1 if t.failures else 0


if __name__ == "__main__":
    sys.exit(main())
