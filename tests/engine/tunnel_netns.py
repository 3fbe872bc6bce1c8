#!/usr/bin/python3
"""kuvoengine end to end in namespaces of its own: an application namespace whose
default route leads over a veth pair to an outside namespace with dnsmasq and a web
server. The engine brings kuvotun up with its routes and DNS hand-over, carries curl's
name lookup and connection and whole datagrams only, answers standard-input commands,
follows a moved default route, keeps its sockets from the helpers it runs, adds no
route when told not to, and undoes everything on each way out: end of input, a failed
egress change, the interface deleted under it, failed starts, and a killed engine
followed by --restore and a new run.

resolvectl and resolvconf are recording stubs on PATH (the resolvectl stub also points
the namespace's resolv.conf at the tunnel, as the real one would); pkill is a stub
bind-mounted in a private mount namespace, and so, for one run, is a wrapper of ip that
lists the descriptors it inherited.

usage: tunnel_netns.py KUVOENGINE [RUN...]
Needs root (namespaces); skipped without it.
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netns_run import Checks, run_in_namespaces  # noqa: E402

OUT, APP = "10.77.0.1", "10.77.0.2"
OUT2, APP2 = "10.78.0.1", "10.78.0.2"
WEB = "10.77.9.1"
HELD_DNS = "10.77.9.2"  # answers over UDP with the truncated bit, then holds the TCP retry
UDP_PORT = 9000
NODE, NODE2 = "10.77.8.8", "10.77.8.9"
TUN_ADDR, TUN_DNS = "172.19.0.1", "172.19.0.2"
HOSTS = {"web.kuvo.test": WEB, "node.kuvo.test": NODE, "node2.kuvo.test": NODE2}

STUB = """#!/bin/sh
echo "{name} $*" >> {calls}
{extra}
exit 0
"""
# The real resolvectl would make the tunnel the namespace's resolver, and asked about
# the tunnel's link (no server given: a query, as the service's registration check
# makes) it lists no server of its own and changes nothing; so does this one.
RESOLVECTL_EXTRA = """case "$1" in
  dns) if [ -n "$3" ]; then echo "nameserver $3" > /etc/resolv.conf; else echo "Link 9 ($2):"; fi ;;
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


# UDP on UDP_PORT: records the length of every datagram, one a line.
UDP_SINK = """import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
while True:
    data, _ = s.recvfrom(65535)
    with open(sys.argv[3], "a") as f:
        f.write(f"{len(data)}\\n")
"""

# A resolver whose UDP answers are all truncated and whose TCP side accepts and never
# answers: the engine's DNS exchange holds a TCP connection for its whole limit.
HELD_DNS_SERVER = """import socket, sys, threading
addr, mark = sys.argv[1], sys.argv[2]
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    while True:
        q, peer = s.recvfrom(4096)
        s.sendto(q[:2] + bytes([0x82 | (q[2] & 1), 0x00]) + q[4:], peer)
threading.Thread(target=udp, daemon=True).start()
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind((addr, 53))
t.listen(64)
held = []
while True:
    held.append(t.accept()[0])
    open(mark, "a").write("accepted\\n")
"""

# Bind-mounts each STUB over the program REAL is, then runs the rest.
BIND_STUBS = 'while [ "$1" != -- ]; do mount --bind "$1" "$(command -v "$2")" || exit 1; shift 2; done; shift; exec "$@"'


class Engine:
    """One engine run; standard input stays open until close()."""

    def __init__(self, h, ns, work, engine, config, log_level="debug", stubs=("pkill",), wrap=()):
        env = {"PATH": f"{work}/bin:/usr/sbin:/usr/bin:/sbin:/bin", "KUVO_LOG": log_level}
        binds = [arg for name in stubs for arg in (f"{work}/bin/{name}", name)]
        self.proc = h.start(ns, ["unshare", "-m", "--", "sh", "-c", BIND_STUBS, "sh", *binds, "--", *wrap,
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

    def started(self, check, what="first line", timeout=15):
        """Whether the first status line says the engine started; otherwise `check`
        records why and the engine is closed."""
        first = self.line(timeout=timeout)
        if check(first == '{"ok":true}', f"{what} {first!r}; log:\n{self.log()}"):
            return True
        self.close()
        return False

    def send(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def close(self, timeout=15):
        self.proc.stdin.close()
        return self.proc.wait(timeout=timeout)

    def log(self):
        return "\n".join(self.err)


class Test(Checks):
    def __init__(self, h, work, engine):
        super().__init__(h, work)
        self.engine = engine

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
        h.run(self.out, ["ip", "addr", "add", f"{HELD_DNS}/32", "dev", "lo"])
        self.udp_log = f"{self.work}/udp.log"
        h.start(self.out, ["/usr/bin/python3", "-c", UDP_SINK, WEB, str(UDP_PORT), self.udp_log])
        h.start(self.out, ["/usr/bin/python3", "-c", HELD_DNS_SERVER, HELD_DNS, f"{self.work}/held"])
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
        # ip as itself, but first listing what it inherited from the engine.
        shutil.copy(shutil.which("ip"), f"{self.work}/ip.real")
        with open(f"{self.work}/bin/ip", "w") as f:
            f.write(f'#!/bin/sh\nls -l /proc/$$/fd >> {self.work}/fds 2>&1\nexec {self.work}/ip.real "$@"\n')
        os.chmod(f"{self.work}/bin/ip", 0o755)

    def start(self, config, log_level="debug", stubs=("pkill",), wrap=()):
        self.reset_calls()
        return Engine(self.h, self.app, self.work, self.engine, config, log_level, stubs, wrap)

    def expect_clean(self, what, node_routes=True):
        self.check("kuvotun" not in self.ip("link", "show"), f"{what}: interface left behind")
        routes = self.ip("route", "show") + self.ip("-6", "route", "show")
        # A killed engine leaves its node host routes: nothing records them past the
        # process, and through the physical gateway they do no harm; the next run takes
        # them over.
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
        if not engine.started(self.check):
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

        self.whole_datagrams()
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

    def send_udp(self, *sizes):
        # Fragmented by the sending kernel when larger than the tunnel's MTU.
        code = ("import socket, sys\n"
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "s.setsockopt(socket.IPPROTO_IP, 10, 0)\n"  # IP_MTU_DISCOVER: IP_PMTUDISC_DONT
                "for n in sys.argv[3:]: s.sendto(b'u' * int(n), (sys.argv[1], int(sys.argv[2])))\n")
        self.h.run(self.app, ["/usr/bin/python3", "-c", code, WEB, str(UDP_PORT), *map(str, sizes)])

    def received_udp(self):
        try:
            with open(self.udp_log) as f:
                return [int(n) for n in f.read().split()]
        except FileNotFoundError:
            return []

    def whole_datagrams(self):
        # A datagram the tunnel cannot carry whole is lost, never delivered cut short.
        for _ in range(3):
            self.send_udp(3000, 100)
        self.check(self.wait_for(lambda: self.received_udp().count(100) == 3),
                   f"small datagrams through the tunnel: {self.received_udp()}")
        self.check(set(self.received_udp()) <= {100, 3000}, f"datagrams cut short: {self.received_udp()}")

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
        self.check(NODE in self.ip("route", "show"), "the killed engine's node route is the case under test")
        # The next run takes the node route over and removes it when it stops.
        engine = self.start(self.write_config("base", document()))
        self.check(engine.line() == '{"ok":true}', "start after kill and --restore")
        self.reset_calls()
        self.check(engine.close() == 0, "exit code of the run after the kill")
        self.expect_clean("stop after kill and --restore")


    def run_inherited(self):
        """Helpers inherit none of the engine's sockets: ip lists its descriptors while the
        engine holds a relayed TCP flow, a UDP association and a DNS TCP connection."""
        # The resolvectl stub's revert puts the saved file back: it names HELD_DNS too.
        with open(self.saved_resolv) as f:
            saved = f.read()
        with open(self.saved_resolv, "w") as f:
            f.write(f"nameserver {HELD_DNS}\n")
        self.h.resolver(self.app, [HELD_DNS])
        try:
            engine = self.start(self.write_config("held", document(node=NODE)), stubs=("pkill", "ip"))
            if not self.check(engine.line() == '{"ok":true}', f"start: {engine.log()}"):
                engine.close()
                return
            if os.path.exists(f"{self.work}/fds"):
                os.remove(f"{self.work}/fds")
            flow = self.h.start(self.app, ["/usr/bin/python3", "-c",
                                           "import socket, time\n"
                                           f"c = socket.create_connection(('{WEB}', 8000))\n"
                                           "time.sleep(30)\n"])
            self.send_udp(100)
            queries = self.h.start(self.app, ["sh", "-c", f"for i in $(seq 40); do dig +tries=1 +time=1 "
                                              f"@{TUN_DNS} held$i.kuvo.test >/dev/null & sleep 0.2; done"])
            self.check(self.wait_for(lambda: os.path.exists(f"{self.work}/held")),
                       f"no DNS TCP connection held; log:\n{engine.log()}")
            # An egress change makes the engine run ip while all three are open.
            self.h.run(self.app, ["ip", "route", "replace", "default", "via", OUT2, "dev", "veth2"])
            self.check(self.wait_for(lambda: f"{NODE} via {OUT2}" in self.ip("route", "show")),
                       "node route did not follow")
            listed = open(f"{self.work}/fds").read() if os.path.exists(f"{self.work}/fds") else ""
            self.check("/proc/" in listed or "->" in listed, f"ip listed nothing: {listed!r}")
            self.check("socket:" not in listed, f"ip inherited sockets:\n{listed}")
            flow.kill()
            queries.kill()
            self.h.run(self.app, ["ip", "route", "replace", "default", "via", OUT, "dev", "veth0"])
            self.check(engine.close() == 0, "exit code after the descriptor check")
        finally:
            with open(self.saved_resolv, "w") as f:
                f.write(saved)
            self.h.resolver(self.app, [OUT])

    def run_no_routes(self):
        """auto_route false: neither the start, a reload with a new node nor an egress
        change ever adds a route."""
        split = ("0.0.0.0/1", "128.0.0.0/1", "unreachable ::/1", "unreachable 8000::/1", NODE, NODE2)

        def look(when):
            routes = self.ip("route", "show") + self.ip("-6", "route", "show")
            for route in split:
                self.check(route not in routes, f"auto_route false, {when}: route {route}:\n{routes}")

        engine = self.start(self.write_config("unrouted", document(auto_route=False)))
        if not self.check(engine.line() == '{"ok":true}', f"start without routes: {engine.log()}"):
            engine.close()
            return
        look("after the start")
        moved = self.write_config("unrouted2", document(node="node2.kuvo.test", auto_route=False))
        engine.send(json.dumps({"cmd": "reload", "config": moved}))
        self.check(engine.line() == '{"ok":true}', "reload without routes")
        look("after the reload")
        self.h.run(self.app, ["ip", "route", "replace", "default", "via", OUT2, "dev", "veth2"])
        self.check(self.wait_for(lambda: "выход наружу: " in engine.log()), "no egress change without routes")
        time.sleep(0.5)
        look("after the egress change")
        self.h.run(self.app, ["ip", "route", "replace", "default", "via", OUT, "dev", "veth0"])
        self.check(engine.close() == 0, "exit code without routes")
        look("after the stop")

    def run_egress_fails(self):
        """An egress change whose reload fails three times ends the tunnel in order."""
        config = self.write_config("doomed", document())
        engine = self.start(config)
        if not self.check(engine.line() == '{"ok":true}', f"start: {engine.log()}"):
            engine.close()
            return
        with open(config, "w") as f:
            f.write("{")
        self.h.run(self.app, ["ip", "route", "replace", "default", "via", OUT2, "dev", "veth2"])
        try:
            code = engine.proc.wait(timeout=20)
        finally:
            self.h.run(self.app, ["ip", "route", "replace", "default", "via", OUT, "dev", "veth0"])
        tail = []
        while (line := engine.lines.get(timeout=5)) is not None:
            tail.append(line)
        log = engine.log()
        self.check(code == 0, f"exit code {code} after the failed egress change")
        self.check(tail == ['{"kind":"stopped","ok":true}'], f"lines after the failed egress change: {tail}")
        self.check(log.count("выход наружу: ") == 3, f"not three attempts; log:\n{log}")
        self.check("смена сети: " in log and " — гасим туннель" in log, f"no error line; log:\n{log}")
        self.expect_clean("failed egress change")

    def run_start_failures(self):
        """Bring-ups that fail at the interface: one "start" line, exit code 1."""
        def inbound(**keys):
            doc = document()
            doc["inbounds"][0].update(keys)
            return doc

        no_caps = ("setpriv", "--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all", "--")
        cases = [
            # The kernel takes the first 15 bytes; ip is asked about the whole name.
            ("16-byte name", inbound(interface_name="kuvotun012345678"), (),
             '{"error":"ip link set kuvotun012345678 mtu 1420 — неудача","kind":"start","ok":false}'),
            ("MTU 70000", inbound(mtu=70000), (),
             '{"error":"ip link set kuvotun mtu 70000 — неудача","kind":"start","ok":false}'),
            ("no capabilities", document(), no_caps, '{"error":"интерфейс kuvotun не создан: '),
        ]
        for name, doc, wrap, expected in cases:
            engine = self.start(self.write_config("unstartable", doc), wrap=wrap)
            first = engine.line()
            self.check(first.startswith(expected) and first.endswith('"kind":"start","ok":false}'),
                       f"{name}: {first}; log:\n{engine.log()}")
            self.check(engine.proc.wait(timeout=15) == 1, f"{name}: exit code")
            self.check(engine.lines.get(timeout=5) is None, f"{name}: a line after the failure line")
            links = self.ip("link", "show")
            self.check("kuvotun" not in links, f"{name}: interface left behind:\n{links}")

    def run_link_deleted(self):
        """The interface deleted under a running engine: it says so, stops in order and
        leaves nothing behind."""
        engine = self.start(self.write_config("base", document()))
        if not self.check(engine.line() == '{"ok":true}', f"start: {engine.log()}"):
            engine.close()
            return
        self.h.run(self.app, ["ip", "link", "del", "kuvotun"])
        code = engine.proc.wait(timeout=15)
        tail = []
        while (line := engine.lines.get(timeout=5)) is not None:
            tail.append(line)
        self.check(code == 0, f"exit code {code} after the interface went")
        self.check(tail == ['{"kind":"stopped","ok":true}'], f"lines after the interface went: {tail}")
        self.check("туннель кончился сам" in engine.log(), f"no log line; log:\n{engine.log()}")
        self.expect_clean("interface deleted")


def main():
    runs = sys.argv[2:] or ["main", "inherited", "no_routes", "egress_fails", "link_deleted", "start_failures",
                            "failed_build", "killed"]

    def run(t):
        for name in runs:
            getattr(t, f"run_{name}")()

    return run_in_namespaces("kuvo-tunnel-", lambda h, work: Test(h, work, os.path.abspath(sys.argv[1])), run)


if __name__ == "__main__":
    sys.exit(main())
