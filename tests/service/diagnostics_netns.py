#!/usr/bin/python3
"""kuvocore's diagnostics and tunnel watcher against the fake engine, in the namespaces of
netns_world.py.

The diagnostics probe the node outside the tunnel: each `connect` names a node on an
address of the outside namespace's lo (or one that a route of the application namespace
refuses), and the report in the log and the warning event must name how the probe
failed: a TLS server (openssl s_server), a closed port, an address nobody answers, a
listener that stays silent, one that resets after the ClientHello, one that answers in
plain text, a `prohibit` and an `unreachable` route, IPv6 without a route, a hysteria2
link and a name left unresolved.

Then the watcher of the run, with the fake engine's totals: in everywhere mode constant
totals and an unserved check address raise warn_tunnel_dead and one need_restart about
18 s after the start; a stand-in on the check address answering with a status line (it
records the request), and growing totals, raise nothing; in selected mode a shown
warning is withdrawn once the totals grow.

usage: diagnostics_netns.py KUVOCORE SETTINGS_JSON
Needs root (namespaces); skipped without it.
"""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, HERE)
from netns_run import Checks, run_in_namespaces  # noqa: E402
from netns_world import NODE, ZONE, World  # noqa: E402
from tls_certs import make_set  # noqa: E402

FAKE_ENGINE = os.path.join(HERE, "fake_engine.py")
KV1 = os.path.join(HERE, "..", "envelope", "kv1.py")

# Node addresses on the outside's lo, one per kind of peer.
TLS_NODE, CLOSED, SILENT, CUTTER, TALKER = "11.77.7.1", "11.77.7.2", "11.77.7.3", "11.77.7.4", "11.77.7.5"
# Addresses that a route of the application namespace refuses.
PROHIBITED, UNREACHABLE = "11.77.7.6", "11.77.7.7"
V6_NODE = "2001:db8::7"
PEER_MODES = {SILENT: "silent", CUTTER: "cutter", TALKER: "talker"}

CONNECTED = "✅ Туннель Kuvo успешно поднят."
REPORT = "[vpn] проверка"
TOOK = re.compile(r"^\[vpn\] проверка заняла (\d+) мс$")
NOTHING_FOUND = "[vpn] проверка: мешающего не найдено"
NO_STRANGERS = "[vpn] проверка: посторонних программ в сети не видно"


def naive(host, port=443):
    return f"naive+https://kuvo:secret@{host}:{port}?sni=node.{ZONE}#Node"


def plan(link, mode="selected"):
    return {"link": link, "mode": mode, "apps": [], "sites": [], "reload": False}


def problem(key, who=""):
    return {"event": "problem", "key": key, "who": who}


# --- peers, run in the outside namespace by this script itself ---

def serve_peers(record, pairs):
    """Listens on ADDRESS:443 for each (address, mode) pair: `silent` never answers,
    `cutter` resets the connection after the first bytes, `talker` answers in plain text,
    `check` records the request and answers with a status line."""
    import threading

    def serve(conn, mode):
        with conn:
            if mode == "silent":
                time.sleep(30)
                return
            conn.settimeout(10)
            data = conn.recv(4096)
            if mode == "cutter":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif mode == "talker":
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")
            elif mode == "check":
                with open(record, "ab") as f:
                    f.write(data)
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")

    def listen(address, mode):
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((address, 443))
        server.listen(16)
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn, mode), daemon=True).start()

    for address, mode in pairs:
        threading.Thread(target=listen, args=(address, mode), daemon=True).start()
    time.sleep(600)


class Test(Checks):
    def __init__(self, world, kuvocore, settings):
        super().__init__(world.h, world.work)
        self.w = world
        self.kuvocore, self.settings = kuvocore, settings
        with open(settings) as f:
            self.check_address = json.load(f)["https_check_address"]
        self.check_record = f"{world.work}/check-requests"

    def setup(self):
        w, h = self.w, self.h
        w.setup()
        for address in (TLS_NODE, CLOSED, SILENT, CUTTER, TALKER, self.check_address):
            h.run(w.out, ["ip", "addr", "add", f"{address}/32", "dev", "lo"])
        h.run(w.app, ["ip", "route", "add", "prohibit", f"{PROHIBITED}/32"])
        h.run(w.app, ["ip", "route", "add", "unreachable", f"{UNREACHABLE}/32"])
        cert, key = make_set(self.work)["good"]
        h.start(w.out, ["openssl", "s_server", "-accept", f"{TLS_NODE}:443", "-cert", str(cert), "-key", str(key),
                        "-www", "-quiet"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
        pairs = [f"{address}={mode}" for address, mode in PEER_MODES.items()]
        h.start(w.out, ["/usr/bin/python3", os.path.abspath(__file__), "--peers", self.check_record, *pairs])
        self.wait_listening(TLS_NODE, SILENT, CUTTER, TALKER)
        os.makedirs(f"{self.work}/engine")
        self.engine = shutil.copy2(FAKE_ENGINE, f"{self.work}/engine/kuvoengine")

    def wait_listening(self, *addresses):
        def listening():
            text = self.h.run(self.w.out, ["ss", "-Hltn"], capture_output=True, text=True).stdout
            return all(f"{a}:443" in text for a in addresses)
        if not self.wait_for(listening, 10):
            raise AssertionError(f"peers not listening on {addresses}")

    def start(self, totals="0,0"):
        env = {"KUVO_FAKE_ENGINE": "ok", "KUVO_FAKE_SETTINGS": self.settings, "KUVO_FAKE_TOTALS": totals}
        return self.w.service(self.kuvocore, self.engine, env=env,
                              prepare=lambda svc: shutil.copy(KV1, svc.folder))

    def connect(self, svc, params, what):
        """The connect, and the index of the first event and log line that follow it."""
        since = (len(svc.events), len(svc.log_bodies()))
        reply = svc.call("connect", params, timeout=60)
        ok = self.check(reply.get("result", {}).get("ok") is True,
                        f"{what}: connect answered {reply}; log:\n" + "\n".join(svc.log_bodies()[-20:]))
        return ok, since

    @staticmethod
    def report(svc, since):
        return [b for b in svc.log_bodies()[since:] if b.startswith(REPORT)]

    @staticmethod
    def warnings(svc, since):
        """The problem events after `since`, withdrawals left out."""
        return [e for e in svc.events[since:] if e.get("event") == "problem" and e.get("key")]

    # --- the probe ---

    def probe_case(self, svc, what, link, first, warning, slow=False):
        ok, (events, lines) = self.connect(svc, plan(link), what)
        if not ok:
            return
        self.wait_for(lambda: len(self.report(svc, lines)) >= 4, 15)
        report = self.report(svc, lines)
        print("  ", report[0] if report else "no report", flush=True)
        self.check(len(report) == 4 and re.fullmatch(first, report[0]) is not None and report[1] == NO_STRANGERS
                   and TOOK.match(report[3]) is not None,
                   f"{what}: report {report}, expected first line {first!r}")
        if len(report) == 4:
            told = NOTHING_FOUND if warning is None else (
                f"[vpn] проверка: человеку сказано «{warning['key']}»" +
                (f" ({warning['who']})" if warning["who"] else ""))
            self.check(report[2] == told, f"{what}: third line {report[2]!r}, expected {told!r}")
        expected = [] if warning is None else [warning]
        self.wait_for(lambda: len(self.warnings(svc, events)) >= len(expected), 2)
        self.check(self.warnings(svc, events) == expected,
                   f"{what}: warnings {self.warnings(svc, events)}, expected {expected}")
        if slow and len(report) == 4 and (took := TOOK.match(report[3])):
            # The probe's own count: the connect's reply may come well after it began.
            self.check(int(took.group(1)) > 2000, f"{what}: the probe took {took.group(1)} ms")

    def run_probes(self):
        probe = r"\[vpn\] проверка: нода мимо туннеля — "
        unreachable = problem("warn_node_unreachable")
        cases = [
            ("TLS node", naive(TLS_NODE), probe + rf"{TLS_NODE}:443: TCP за \d+ мс, TLS за \d+ мс", None, False),
            ("closed port", naive(CLOSED), probe + rf"{CLOSED}:443: TCP — отказ \(Connection refused\)",
             unreachable, False),
            ("nobody answers", naive(NODE), probe + rf"{NODE}:443: TCP — нет ответа на SYN \(пакеты гасят по дороге\)",
             unreachable, True),
            ("silent listener", naive(SILENT), probe + rf"{SILENT}:443: TCP за \d+ мс, TLS замолчал посреди рукопожатия",
             unreachable, True),
            ("reset after the hello", naive(CUTTER),
             probe + rf"{CUTTER}:443: TCP за \d+ мс, TLS оборван \(Connection reset by peer\)", unreachable, False),
            ("plain text back", naive(TALKER), probe + rf"{TALKER}:443: TCP за \d+ мс, TLS не прошёл \(.+\)",
             unreachable, False),
            ("prohibit route", naive(PROHIBITED),
             probe + rf"{PROHIBITED}:443: TCP запрещён системой \(Permission denied\)",
             problem("warn_firewall", "брандмауэр Windows"), False),
            ("unreachable route", naive(UNREACHABLE), probe + rf"{UNREACHABLE}:443: TCP — ошибка \(No route to host\)",
             unreachable, False),
            ("IPv6 without a route", naive(f"[{V6_NODE}]"),
             probe + re.escape(f"[{V6_NODE}]:443: TCP — ошибка (Network is unreachable)"), None, False),
            ("hysteria2", f"hysteria2://secret@{TLS_NODE}:443?sni=node.{ZONE}",
             probe + re.escape("нода: не проверяли (hysteria2 ходит по UDP)"), None, False),
            ("unresolved name", naive(f"nowhere.{ZONE}"),
             probe + re.escape("нода: не проверяли (адрес ноды не разрешён)"), None, False),
        ]
        with self.start() as svc:
            for what, link, first, warning, slow in cases:
                print(f"== probe: {what}", flush=True)
                self.probe_case(svc, what, link, first, warning, slow)
            svc.call("disconnect")

    # --- the watcher ---

    def watch_case(self, what, totals, mode, link, seconds, expect):
        print(f"== watcher: {what}", flush=True)
        with self.start(totals) as svc:
            ok, (events, lines) = self.connect(svc, plan(link, mode), what)
            if not ok:
                return svc
            started = time.monotonic()
            expect(svc, events, lines, started, seconds)
            svc.call("disconnect")
        return None

    def quiet(self, what):
        def expect(svc, events, lines, started, seconds):
            time.sleep(seconds)
            tail = [e for e in svc.events[events:] if e.get("event") in ("problem", "need_restart")]
            self.check(tail == [], f"{what}: events {tail}; log:\n" + "\n".join(svc.log_bodies()[lines:]))
        return expect

    def run_watchers(self):
        def dead_tunnel(svc, events, lines, started, seconds):
            restart = {"event": "need_restart"}
            found = self.wait_for(lambda: restart in svc.events[events:], seconds)
            after = time.monotonic() - started
            self.check(found and 14 < after < 26, f"dead tunnel: need_restart after {after:.1f} s")
            time.sleep(4)
            tail = [e for e in svc.events[events:] if e.get("event") in ("problem", "need_restart")]
            self.check(tail == [problem("warn_tunnel_dead"), restart],
                       f"dead tunnel: events {tail}; log:\n" + "\n".join(svc.log_bodies()[lines:]))

        # The TLS node passes the diagnostics: the watchdog's own warning is shown.
        self.watch_case("constant totals, unserved check", "0,0", "everywhere", naive(TLS_NODE), 30, dead_tunnel)

        stand_in = self.h.start(self.w.out, ["/usr/bin/python3", os.path.abspath(__file__), "--peers",
                                             self.check_record, f"{self.check_address}=check"])
        self.wait_listening(self.check_address)
        self.watch_case("constant totals, check answered", "0,0", "everywhere", naive(TLS_NODE), 21,
                        self.quiet("check answered"))
        stand_in.kill()
        stand_in.wait()
        with open(self.check_record, "rb") as f:
            requests = f.read()
        request = f"HEAD / HTTP/1.1\r\nHost: {self.check_address}\r\nConnection: close\r\n\r\n".encode()
        self.check(requests.startswith(request) and requests == request * (len(requests) // len(request)),
                   f"the check address read {requests!r}")

        self.watch_case("growing totals", "growing", "everywhere", naive(TLS_NODE), 21, self.quiet("growing"))

        def withdrawn(svc, events, lines, started, seconds):
            shown = problem("warn_node_unreachable")
            self.wait_for(lambda: problem("", "") in svc.events[events:], seconds)
            tail = [e for e in svc.events[events:] if e.get("event") == "problem"]
            self.check(tail[-2:] == [shown, problem("", "")] and shown in tail,
                       f"selected: events {tail}; log:\n" + "\n".join(svc.log_bodies()[lines:]))

        self.watch_case("selected, traffic after 6 s", "zero-until=6", "selected", naive(CLOSED), 15, withdrawn)

    def run_all(self):
        self.run_probes()
        self.run_watchers()


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--peers":
        serve_peers(sys.argv[2], [arg.split("=", 1) for arg in sys.argv[3:]])
        return 0
    kuvocore, settings = (os.path.abspath(p) for p in sys.argv[1:3])
    return run_in_namespaces("kuvo-diagnostics-", lambda h, work: Test(World(h, work), kuvocore, settings),
                             lambda t: t.run_all())


if __name__ == "__main__":
    sys.exit(main())
