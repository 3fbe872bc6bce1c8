#!/usr/bin/python3
"""kuvocore with a naive link drives the engine end to end, in the namespaces of
netns_world.py: the outside namespace also holds the node (nghttpx with TLS in front of
tests/fixtures/naive_node.py, which requires the link's credentials and logs every
CONNECT) on the node's address, which exists only on its lo. The engine is the test-only
build (kuvoengine-testroot), copied beside the service under the engine's name, so that
it verifies the node's certificate against the committed test root.

The lists decide which flows the node carries, on one service: the direct-only plan
(nothing reaches the node), then live reloads to one listed site in selected mode (that
site through the node, another name direct) and in everywhere mode (the other way
round); each fetch is judged by the node's CONNECT log and by the address the web server
saw. Then a program ruled in selected mode: the connection it held from before the
reload ends at the reload, and its next one reaches the web server through the node.
Then disconnect leaves the application namespace clean.

Then the watchdog of an everywhere-mode run, with a fetch loop through the tunnel: no
warning through its second check; once the node's address is gone, warn_tunnel_dead and
one need_restart.

usage: kuvocore_naive_netns.py KUVOCORE KUVOENGINE_TESTROOT SETTINGS_JSON
Needs root (namespaces); skipped without it.
"""
import base64
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, HERE)
from kuvocore_netns import CONNECTED, RELOADED, Test, plan  # noqa: E402
from naive_node_setup import print_front_log, serve_node  # noqa: E402
from netns_run import run_in_namespaces  # noqa: E402
from netns_world import APP, NODE, OUT, WEB_PORT, ZONE, World, url  # noqa: E402
from reset_peers import Holder  # noqa: E402
from tls_certs import sign_with_test_root  # noqa: E402

USER, PASSWORD = "kuvo", "n0de-secret"
NAIVE = f"naive+https://{USER}:{PASSWORD}@{NODE}:443?sni=node.{ZONE}#Test node"
WWW, CDN = f"www.{ZONE}", f"cdn.{ZONE}"


# The watchdog's first check comes 3 s after the start and the next 15 s later.
SECOND_CHECK = 21
# A healthy check at 18 s puts the next one 30 s later; it fails, and the one 15 s after it
# raises the alarm, each check taking up to its 8 s limit.
DEAD_TUNNEL_LIMIT = 90


class NaiveTest(Test):
    def setup(self):
        super().setup()
        # A wrong or missing proxy-authorization is refused with 407: a flow that gets
        # through carried the link's credentials.
        self.auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        # The node reaches the targets it is asked for by name through the world's dnsmasq.
        self.node = serve_node(self.h, self.w.out, self.work, NODE, OUT,
                               sign_with_test_root(self.work, "node", [f"node.{ZONE}"]),
                               scenario={"status": 200, "auth": self.auth},
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def teardown(self):
        print_front_log(self.failures, self.node.front_log)

    def heads(self):
        return self.node.heads()

    def last_client(self):
        """The address the web server saw on its last request."""
        lines = [line for line in self.w.web_log_text().splitlines() if '"GET ' in line]
        return lines[-1].split()[0] if lines else None

    def fetch_through(self, what, svc, host, through_node):
        """The page of `host` is fetched; through the node (one CONNECT to the name, the
        web server seeing the node's side) or direct (no CONNECT, the uplink address)."""
        asked = len(self.heads())
        ok, got = self.fetched(host)
        if not self.check(ok, f"{what}: curl to {host}: exit {got.returncode} "
                              f"{got.stderr.decode(errors='replace').strip()}; log:\n" +
                          "\n".join(svc.log_bodies()[-30:])):
            return
        targets = [head["target"] for head in self.heads()[asked:]]
        expected = [f"{host}:{WEB_PORT}"] if through_node else []
        self.check(targets == expected, f"{what}: CONNECTs for {host}: {targets}, expected {expected}")
        client = self.last_client()
        self.check((client != APP) == through_node, f"{what}: the web server saw {client} for {host}")

    # --- the case ---

    def run_naive(self):
        with self.start() as svc:
            print("== direct-only", flush=True)
            ok, since = self.connect(svc, plan(link=NAIVE), "direct-only")
            if not ok:
                return
            self.wait_event(svc, since, lambda e: e.get("state") == "connected")
            self.check(CONNECTED in svc.stdout_lines, f"no connected event in {svc.stdout_lines}")
            proxy = self.document(svc)["outbounds"][0]
            want = {"type": "naive", "server": NODE, "server_port": 443, "username": USER, "password": PASSWORD,
                    "tls": {"enabled": True, "server_name": f"node.{ZONE}"}}
            self.check({k: proxy.get(k) for k in want} == want, f"the document's naive outbound: {proxy}")
            self.fetch_through("direct-only", svc, WWW, False)
            self.check(self.heads() == [], f"direct-only: the node was asked for {self.heads()}")

            cases = [
                # what, the lists, then (host, through the node) after the reload
                ("selected, one listed site", plan("selected", sites=[WWW], reload=True, link=NAIVE),
                 [(WWW, True), (CDN, False)]),
                ("everywhere, one listed site", plan("everywhere", sites=[WWW], reload=True, link=NAIVE),
                 [(WWW, False), (CDN, True)]),
            ]
            for what, params, fetches in cases:
                print(f"== {what}", flush=True)
                before = sum(RELOADED in b for b in svc.log_bodies())
                ok, _ = self.connect(svc, params, what)
                if not ok:
                    continue
                self.check(self.count_logged(svc, RELOADED, before + 1), f"{what}: not a live swap")
                for host, through_node in fetches:
                    self.fetch_through(what, svc, host, through_node)

            self.ruled_program(svc)
            auth = {value for head in self.heads() for name, value in head["headers"]
                    if name == "proxy-authorization"}
            self.check(auth == {self.auth}, f"credentials the node saw: {auth}")
            print("the node was asked for", [head["target"] for head in self.heads()], flush=True)
            self.disconnect(svc)

    def alarms(self, svc, since):
        return [e for e in svc.events[since:]
                if e.get("event") == "need_restart" or (e.get("event") == "problem" and e.get("key"))]

    def run_watchdog(self):
        print("== everywhere, the watchdog", flush=True)
        with self.start() as svc:
            ok, since = self.connect(svc, plan("everywhere", link=NAIVE), "watchdog")
            if not ok:
                return
            done = threading.Event()

            def fetch_loop():
                while not done.is_set():
                    self.w.fetch(url(WWW))
                    done.wait(0.5)

            fetcher = threading.Thread(target=fetch_loop, daemon=True)
            fetcher.start()
            try:
                time.sleep(SECOND_CHECK)
                self.check(self.alarms(svc, since) == [],
                           f"watchdog with traffic: {self.alarms(svc, since)}; log:\n" +
                           "\n".join(svc.log_bodies()[-20:]))
                # The node's address leaves the outside: nothing answers there any more.
                self.h.run(self.w.out, ["ip", "addr", "del", f"{NODE}/32", "dev", "lo"])
                stopped = time.monotonic()
                restart = {"event": "need_restart"}
                self.check(self.w.wait_for(lambda: restart in svc.events[since:], DEAD_TUNNEL_LIMIT),
                           f"no need_restart {time.monotonic() - stopped:.0f} s after the node stopped")
                time.sleep(2)
                expected = [{"event": "problem", "key": "warn_tunnel_dead", "who": ""}, restart]
                self.check(self.alarms(svc, since) == expected,
                           f"watchdog without the node: {self.alarms(svc, since)}; log:\n" +
                           "\n".join(svc.log_bodies()[-20:]))
            finally:
                done.set()
                fetcher.join()
            self.disconnect(svc)

    def ruled_program(self, svc):
        what = "selected, one ruled program"
        print(f"== {what}", flush=True)
        bin_dir = f"{self.work}/apps/MyApp/bin"
        os.makedirs(bin_dir)
        myapp = shutil.copy2("/usr/bin/python3", f"{bin_dir}/myapp")
        holder = Holder([myapp, os.path.join(HERE, "reset_peers.py"), "hold", "naive", f"www={WWW},{WEB_PORT}",
                         "--silent"], start=lambda argv, **kw: self.h.start(self.w.app, argv, **kw))
        try:
            if not self.check(holder.ready == {"ready": ["www"]}, f"{what}: the program said {holder.ready}"):
                return
            ok, _ = self.connect(svc, plan("selected", apps=[{"name": "MyApp", "exe_path": myapp}], reload=True,
                                           link=NAIVE), what)
            if not ok:
                return
            got = holder.ask("probe")
            self.check(got == {"www": "ECONNABORTED"}, f"{what}: the held connection found {got}")
            asked = len(self.heads())
            got = holder.ask(f"fetch {url(WWW)}")
            self.check(got == {"fetched": 200}, f"{what}: the next connection fetched {got}")
            targets = [head["target"] for head in self.heads()[asked:]]
            self.check(targets == [f"{WWW}:{WEB_PORT}"], f"{what}: CONNECTs {targets}")
            client = self.last_client()
            self.check(client != APP, f"{what}: the web server saw {client}")
        finally:
            holder.close()


def main():
    kuvocore, engine, settings = (os.path.abspath(p) for p in sys.argv[1:4])

    def make_test(h, work):
        # The service starts the program named kuvoengine from its own folder.
        os.makedirs(f"{work}/engine")
        kuvoengine = shutil.copy2(engine, f"{work}/engine/kuvoengine")
        return NaiveTest(World(h, work), kuvocore, kuvoengine, settings)

    def run(test):
        test.run_naive()
        test.run_watchdog()

    return run_in_namespaces("kuvo-service-naive-", make_test, run)


if __name__ == "__main__":
    sys.exit(main())
