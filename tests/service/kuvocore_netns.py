#!/usr/bin/python3
"""kuvocore drives the real kuvoengine end to end, in namespaces of the test's own.

The client's `connect` becomes a sealed document and a running tunnel whose routing
follows the user's lists; `connect` with `reload` swaps the lists on the running tunnel;
every way down (disconnect, the engine killed, the service killed, shutdown) leaves the
application namespace clean; a start the engine refuses is retried once and reported;
and the service runs without root on its file capabilities. The world (namespaces,
dnsmasq, web server, recording stubs) is netns_world.py's and is shared by all cases.

usage: kuvocore_netns.py KUVOCORE KUVOENGINE SETTINGS_JSON [CASE...]
Needs root (namespaces, setpriv, setcap); skipped without it.
"""
import json
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "envelope"))
sys.path.insert(0, HERE)
from kv1 import Envelope  # noqa: E402
from netns_run import Checks, run_in_namespaces  # noqa: E402
from netns_world import APP, BARE, BIG, CDN, NODE, PAGE, TUN, TUN_DEVICE, WWW, ZONE, World, url  # noqa: E402

CONNECTED = '{"event":"state","msg":"✅ Туннель Kuvo успешно поднят.","state":"connected"}'
RESTORED = "✅ Настройки сети успешно восстановлены."
DROPPED = "🛑 Активное соединение с VPN разорвано со стороны движка."
RELOADED = "конфиг заменён на живом туннеле, разрыва не было"
RETRY = "⚠️ туннель не поднялся — убираемся и пробуем ещё раз..."
VLESS = f"vless://0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0@{NODE}:443?security=tls&sni=node.{ZONE}"
HYSTERIA2 = f"hysteria2://secret@{NODE}:443?sni=node.{ZONE}"
# Salamander without its password: the engine's build refuses the outbound ("create").
HYSTERIA2_NO_OBFS_PASSWORD = f"hysteria2://secret@{NODE}:443?sni=node.{ZONE}&obfs=salamander"
NO_RIGHTS = ("❌ нет прав на создание VPN-туннеля (CAP_NET_ADMIN). Закройте приложение и запустите AppImage "
             "заново — при первом запуске он один раз спросит пароль и выдаст себе права.")
# What the split routes and the IPv6 block leave in the application namespace.
TUNNEL_ROUTES = ("0.0.0.0/1", "128.0.0.0/1", "unreachable ::/1", "unreachable 8000::/1", NODE)
CONNECT_TIMEOUT = 60


def plan(mode="selected", sites=(), apps=(), reload=False, link=VLESS):
    return {"link": link, "mode": mode, "apps": list(apps), "sites": list(sites), "reload": reload}


class Test(Checks):
    def __init__(self, world, kuvocore, kuvoengine, settings):
        super().__init__(world.h, world.work)
        self.w = world
        self.kuvocore, self.kuvoengine = kuvocore, kuvoengine
        self.envelope = Envelope.from_settings(settings)

    def setup(self):
        self.w.setup()

    # --- helpers ---

    def start(self, **kwargs):
        return self.w.service(self.kuvocore, self.kuvoengine, **kwargs)

    def wait_event(self, svc, since, predicate, timeout=10):
        """The first event after the first `since` ones that the predicate accepts."""
        deadline = time.monotonic() + timeout
        while True:
            events = svc.events[since:]
            for event in events:
                if predicate(event):
                    return event
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                svc.wait_events(since + len(events) + 1, timeout=left)
            except AssertionError:
                return None

    def connect(self, svc, params, what):
        since = len(svc.events)
        reply = svc.call("connect", params, timeout=CONNECT_TIMEOUT)
        result = reply.get("result", {})
        ok = self.check(result == {"foreign_proxy": "", "ok": True},
                        f"{what}: connect answered {reply}; log:\n" + "\n".join(svc.log_bodies()))
        return ok, since

    @staticmethod
    def logged(svc, text, timeout=5):
        """Whether a log line holds the text; the log is a stream apart from the events."""
        try:
            svc.wait_log(lambda body: text in body, timeout)
            return True
        except AssertionError:
            return False

    def count_logged(self, svc, text, count, timeout=5):
        """Whether the log holds `count` lines with the text, waiting for the last ones."""
        self.w.wait_for(lambda: sum(text in b for b in svc.log_bodies()) >= count, timeout)
        return sum(text in b for b in svc.log_bodies()) == count

    def document(self, svc):
        with open(self.w.document_path(svc)) as f:
            return json.loads(self.envelope.open(f.read()))

    def endpoint(self, svc):
        api = self.document(svc)["experimental"]["stats_api"]
        return api["external_controller"], api["secret"]

    def expect_clean(self, svc, what, reverted=True, node_route=True):
        self.check(self.w.wait_for(lambda: not self.w.engine_pids(svc), 5), f"{what}: the engine still runs")
        self.check(self.w.wait_for(lambda: self.w.tun_index() is None, 5), f"{what}: {TUN} left behind")
        routes = self.w.ip("route", "show") + self.w.ip("-6", "route", "show")
        # A killed engine leaves its node's host route: nothing records it past the
        # process, through the physical gateway it does no harm, and the next run takes
        # it over.
        for route in TUNNEL_ROUTES if node_route else TUNNEL_ROUTES[:-1]:
            self.check(route not in routes, f"{what}: route {route} left behind:\n{routes}")
        with open(self.w.resolv) as f, open(self.w.saved_resolv) as saved:
            self.check(f.read() == saved.read(), f"{what}: the namespace's resolver not handed back")
        if reverted:
            calls = self.w.calls()
            self.check(f"resolvectl revert {TUN}" in calls, f"{what}: no DNS revert in {calls}")
            self.check("resolvectl flush-caches" in calls and "pkill -HUP -x dnsmasq" in calls,
                       f"{what}: no cache flush in {calls}")

    def fetched(self, host, program="curl", path="/"):
        got = self.w.fetch(url(host, path), program)
        return got.returncode == 0 and got.stdout == PAGE.encode(), got

    def expect_fetch(self, what, host, reached, program="curl"):
        ok, got = self.fetched(host, program)
        verb = "reached" if reached else "refused"
        self.check(ok == reached, f"{what}: {program} to {host} should be {verb}: exit {got.returncode} "
                                  f"{got.stderr.decode(errors='replace').strip()}")

    # --- cases ---

    def run_connected(self):
        """The direct-only plan, its checks, then the generated rules through live reloads
        and disconnect, all on one service."""
        with self.start() as svc:
            if not self.direct_only(svc):
                return
            self.reloads(svc)
            self.disconnect(svc)

    def direct_only(self, svc):
        ok, since = self.connect(svc, plan(), "direct-only")
        if not ok:
            return False
        # Events travel apart from replies: the connected one may come after the answer.
        self.wait_event(svc, since, lambda e: e.get("state") == "connected")
        states = [e for e in svc.events[since:] if e.get("event") == "state"]
        self.check(states[:1] and states[0]["state"] == "connecting", f"first state event: {states}")
        self.check(CONNECTED in svc.stdout_lines, f"no connected event in {svc.stdout_lines}")
        self.check(svc.call("is_connected")["result"] == {"connected": True}, "is_connected after connect")

        link = self.w.ip("-d", "addr", "show", TUN)
        self.check("inet 172.25.213.1/30" in link and "mtu 1420" in link, f"interface: {link}")
        path = self.w.document_path(svc)
        self.check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, f"document mode {oct(os.stat(path).st_mode)}")
        doc = self.document(svc)
        self.check(doc["outbounds"][0]["type"] == "vless", f"document outbounds: {doc['outbounds']}")

        # Through kuvotun, out of the engine's own socket on the uplink.
        before = self.w.tun_packets()
        self.expect_fetch("direct-only", f"www.{ZONE}", True)
        self.check(self.w.tun_packets() > before, "no packets crossed kuvotun")
        self.check(f"{APP} - -" in self.w.web_log_text(), "the web server did not see the uplink address")

        first = svc.call("traffic")["result"]
        got = self.w.fetch(url(CDN, "/big"))
        self.check(got.returncode == 0 and len(got.stdout) == BIG, f"big file: exit {got.returncode}")
        second = svc.call("traffic")["result"]
        self.check(first.get("ok") is True and second.get("ok") is True, f"traffic: {first} {second}")
        self.check(second.get("down", 0) - first.get("down", 0) >= BIG, f"totals did not grow: {first} {second}")

        self.check(self.logged(svc, "[engine] "), "no engine lines in the log")
        targets = [f"{WWW}:443/www.{ZONE}", f"{NODE}:443/node.{ZONE}", f"{BARE}:8000"]
        ms = svc.call("ping_nodes", {"targets": targets}, timeout=30)["result"].get("ms")
        self.check(isinstance(ms, list) and len(ms) == len(targets) and all(isinstance(v, int) for v in ms),
                   f"ping_nodes: {ms}")
        print(f"ping_nodes {targets}: {ms}", flush=True)
        return True

    def reloads(self, svc):
        endpoint, index = self.endpoint(svc), self.w.tun_index()
        fetcher_dir = f"{self.w.work}/apps/fetcher"
        os.makedirs(fetcher_dir, exist_ok=True)
        fetcher = f"{fetcher_dir}/fetcher"
        shutil.copy2(shutil.which("curl"), fetcher)
        cases = [
            # what, the lists, then (program, host, reached) after the reload
            ("everywhere, one listed site", plan("everywhere", sites=[f"www.{ZONE}"], reload=True),
             [("curl", f"www.{ZONE}", True), ("curl", f"cdn.{ZONE}", False)]),
            ("everywhere, one ruled application",
             plan("everywhere", apps=[{"name": "Fetcher", "exe_path": fetcher}], reload=True),
             [(fetcher, f"www.{ZONE}", True), ("curl", f"www.{ZONE}", False)]),
            ("selected, a listed name and a listed range",
             plan("selected", sites=[f"www.{ZONE}", f"{BARE}/32"], reload=True),
             [("curl", f"www.{ZONE}", False), ("curl", BARE, False), ("curl", f"cdn.{ZONE}", True),
              ("curl", CDN, True)]),
        ]
        for what, params, fetches in cases:
            before = sum(RELOADED in b for b in svc.log_bodies())
            ok, _ = self.connect(svc, params, what)
            if not ok:
                continue
            self.check(self.count_logged(svc, RELOADED, before + 1), f"{what}: not a live swap")
            self.check(self.endpoint(svc) == endpoint, f"{what}: the counters endpoint moved")
            self.check(self.w.tun_index() == index, f"{what}: {TUN} was made anew")
            for program, host, reached in fetches:
                self.expect_fetch(what, host, reached, program)

    def disconnect(self, svc):
        self.w.reset_calls()
        since = len(svc.events)
        self.check(svc.call("disconnect", timeout=15).get("result") == {"ok": True}, "disconnect reply")
        event = self.wait_event(svc, since, lambda e: e.get("state") == "disconnected")
        self.check(event and event.get("msg") == RESTORED, f"disconnect event: {event}")
        self.expect_clean(svc, "disconnect")
        self.check(svc.call("is_connected")["result"] == {"connected": False}, "is_connected after disconnect")

    def run_engine_killed(self):
        """kill -9 of the engine: the drop is reported at once and cleaned up after, and the
        next connect works; then shutdown while connected."""
        with self.start() as svc:
            ok, _ = self.connect(svc, plan(), "before the engine is killed")
            if not ok:
                return
            self.w.reset_calls()
            since = len(svc.events)
            killed = time.monotonic()
            for pid in self.w.engine_pids(svc):
                os.kill(pid, signal.SIGKILL)
            event = self.wait_event(svc, since, lambda e: e.get("state") == "disconnected")
            took = time.monotonic() - killed
            print(f"the drop reported {took:.2f} s after the kill", flush=True)
            self.check(event == {"event": "state", "msg": "", "state": "disconnected"}, f"drop event: {event}")
            self.check(took < 3, f"the drop reported {took:.2f} s after the kill")
            self.check(self.logged(svc, DROPPED), "no drop line in the log")
            self.expect_clean(svc, "engine killed", node_route=False)
            self.check(svc.call("is_connected")["result"] == {"connected": False}, "is_connected after the drop")
            self.check(svc.call("traffic")["result"] == {"down": 0, "ok": False, "up": 0}, "traffic after the drop")

            ok, _ = self.connect(svc, plan(), "after the engine was killed")
            if ok:
                self.expect_fetch("after the engine was killed", f"www.{ZONE}", True)
            self.w.reset_calls()
            asked = time.monotonic()
            svc.send({"id": 1, "method": "shutdown"})
            try:
                code, _ = svc.wait_exit(timeout=15)
            except subprocess.TimeoutExpired:
                code = None
            took = time.monotonic() - asked
            self.check(code == 0 and took < 6, f"shutdown while connected: exit {code} after {took:.2f} s")
            self.expect_clean(svc, "shutdown")

    def run_service_killed(self):
        """A start the engine refuses, a hysteria2 link's start, then a tunnel whose service
        is killed outright."""
        with self.start() as svc:
            self.refused_start(svc)
            # The hysteria2 client connects only when a flow asks: the start needs no node.
            ok, _ = self.connect(svc, plan(link=HYSTERIA2), "hysteria2 link")
            if ok:
                self.disconnect(svc)
            ok, _ = self.connect(svc, plan(), "before the service is killed")
            if not ok:
                return
            engines = self.w.engine_pids(svc)
            self.w.reset_calls()
            os.kill(svc.proc.pid, signal.SIGKILL)
            svc.proc.wait()
            self.check(self.w.wait_for(lambda: not any(os.path.exists(f"/proc/{p}") for p in engines), 10),
                       "the engine outlived its service")
            self.expect_clean(svc, "service killed")

    def refused_start(self, svc):
        self.w.reset_calls()
        since = len(svc.events)
        result = svc.call("connect", plan(link=HYSTERIA2_NO_OBFS_PASSWORD),
                          timeout=CONNECT_TIMEOUT).get("result", {})
        self.check(result.get("ok") is False and result.get("toast_key") == "err_tunnel_failed",
                   f"hysteria2 start: {result}")
        event = self.wait_event(svc, since, lambda e: e.get("state") == "disconnected")
        expected = "❌ конфиг: hysteria2: пустой пароль обфускации"
        self.check(event and event.get("msg") == expected, f"hysteria2 failure event: {event}")
        # The retry line comes before the failure's own line.
        self.logged(svc, expected)
        retries = [b for b in svc.log_bodies() if RETRY in b]
        self.check(len(retries) == 1, f"retry lines: {retries}")
        # Whatever the engine handed over before it gave up, it handed back.
        calls = self.w.calls()
        handed = [i for i, c in enumerate(calls) if c.startswith(f"resolvectl dns {TUN} ")]
        reverted = [i for i, c in enumerate(calls) if c == f"resolvectl revert {TUN}"]
        self.check(not handed or (reverted and reverted[-1] > handed[-1]), f"hysteria2 refused: DNS {calls}")
        self.expect_clean(svc, "hysteria2 refused", reverted=False)

    def run_without_root(self):
        # The service's folder comes from the same place as this one.
        probe = tempfile.mkdtemp(prefix="kuvo-caps-probe-")
        flags = os.statvfs(probe).f_flag
        shutil.rmtree(probe)
        if flags & os.ST_NOSUID:
            print(f"skipped without root: the mount of {os.path.dirname(probe)} is nosuid and ignores "
                  "file capabilities")
            return
        tun_shared = stat.S_IMODE(os.stat(TUN_DEVICE).st_mode) & 0o006 == 0o006
        if not tun_shared and os.statvfs(self.w.work).f_flag & os.ST_NODEV:
            print(f"skipped without root: {TUN_DEVICE} is root's alone and the mount of {self.w.work} "
                  "is nodev, so no open copy of it can be made")
            return
        nobody = pwd.getpwnam("nobody")
        user = (nobody.pw_name, "nogroup")

        def rights(file_caps):
            def prepare(svc):
                os.chmod(svc.folder, 0o755)
                os.chown(svc.home, nobody.pw_uid, nobody.pw_gid)
                if file_caps:
                    subprocess.run(["setcap", "cap_net_admin,cap_net_raw+ep", svc.program], check=True)
            return prepare

        with self.start(user=user, prepare=rights(True)) as svc:
            ok, _ = self.connect(svc, plan(), "as nobody with file capabilities")
            if ok:
                self.check(self.w.tun_index() is not None, f"as nobody: no {TUN}")
                engines = self.w.engine_pids(svc)
                self.check(len(engines) == 1, f"as nobody: engines {engines}")
                for pid in engines:
                    with open(f"/proc/{pid}/status") as f:
                        status = dict(line.split(":", 1) for line in f.read().splitlines())
                    self.check(status["PPid"].strip() == str(svc.proc.pid) and
                               status["Uid"].split()[0] == str(nobody.pw_uid),
                               f"the engine is not the service's own, run as nobody: {status}")
                self.disconnect(svc)

        with self.start(user=user, prepare=rights(False)) as svc:
            since = len(svc.events)
            result = svc.call("connect", plan(), timeout=CONNECT_TIMEOUT).get("result", {})
            self.check(result.get("ok") is False and result.get("toast_key") == "err_no_permission",
                       f"without capabilities: {result}")
            event = self.wait_event(svc, since, lambda e: e.get("state") == "disconnected")
            self.check(event and event.get("msg") == NO_RIGHTS, f"without capabilities: {event}")
            self.logged(svc, NO_RIGHTS)
            self.check(not any(RETRY in b for b in svc.log_bodies()), "a start without rights was retried")
            self.check(self.w.tun_index() is None, f"without capabilities: {TUN} exists")


def main():
    kuvocore, kuvoengine, settings = (os.path.abspath(p) for p in sys.argv[1:4])
    cases = sys.argv[4:] or ["connected", "engine_killed", "service_killed", "without_root"]

    def run(t):
        for name in cases:
            print(f"== {name}", flush=True)
            getattr(t, f"run_{name}")()

    return run_in_namespaces("kuvo-service-netns-",
                             lambda h, work: Test(World(h, work), kuvocore, kuvoengine, settings), run)


if __name__ == "__main__":
    sys.exit(main())
