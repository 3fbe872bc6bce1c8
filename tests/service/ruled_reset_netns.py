#!/usr/bin/python3
"""The reset of ruled applications against real processes, through kuvo_reset_driver.

An application namespace with a veth pair to an outside namespace, where an echo server
(reset_peers.py) answers on IPv4 and IPv6. Inside the application namespace a PID
namespace of the test's own, so that the driver's /proc shows only the test's processes:
the ruled program, a python3 copy at <work>/apps/MyApp/bin/myapp, holds IPv4, IPv6 and
IPv4-mapped connections to the server, a listener and a loopback connection; a plain
python3 holds the same outside connections. A rule naming the program by path, by name
in capitals or by its folder ends exactly the ruled program's three outside connections
(ECONNABORTED in the program, ECONNRESET at the server) and logs the count; a rule that
names nothing, or the driver run as nobody without capabilities, ends none and logs
nothing.

Then kuvocore with the fake engine in the application namespace, the program ruled by
path: a connection opened before `connect` ends at the start, one reopened 0.2 s after
it ends at the first repeat (0.4 s), and after `disconnect` nothing is reset any more.

usage: ruled_reset_netns.py KUVO_RESET_DRIVER KUVOCORE SETTINGS_JSON   (needs root)
"""
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
from connect_harness import LINK, fake_engine_service  # noqa: E402
from netns_run import Checks, run_in_namespaces  # noqa: E402
from reset_peers import LIMIT, Holder, Lines  # noqa: E402

PEERS = os.path.join(HERE, "reset_peers.py")
OUT4, APP4, OUT6, APP6 = "10.66.0.1", "10.66.0.2", "fd66::1", "fd66::2"
PORT = 7070
OUTSIDE = {"v4": f"{OUT4},{PORT}", "v6": f"{OUT6},{PORT}", "mapped": f"::ffff:{OUT4},{PORT}"}
RESET = "[vpn] 🔁 Сброшено соединений у приложений из правил: {}"
RESET_LINE = RESET.format(3)
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
          "--bounding-set=-all"]


class Test(Checks):
    def __init__(self, h, work, driver, kuvocore, settings):
        super().__init__(h, work)
        self.driver, self.kuvocore, self.settings = driver, kuvocore, settings

    def setup(self):
        h = self.h
        self.app, out = h.namespace("app"), h.namespace("out")
        h.veth(self.app, f"{APP4}/24", out, f"{OUT4}/24")
        for ns, dev, addr in ((self.app, "veth0", APP6), (out, "veth1", OUT6)):
            h.run(ns, ["ip", "-6", "addr", "add", f"{addr}/64", "dev", dev, "nodad"])
        self.server = Lines(h.start(out, ["/usr/bin/python3", PEERS, "serve", str(PORT)],
                                    stdout=subprocess.PIPE, text=True))
        if self.server.next() != {"listening": PORT}:
            raise RuntimeError("the echo server did not start")
        # Readable by nobody too: the driver is run as nobody once.
        os.chmod(self.work, 0o755)
        bin_dir = os.path.join(self.work, "apps", "MyApp", "bin")
        os.makedirs(bin_dir)
        self.myapp = shutil.copy2("/usr/bin/python3", os.path.join(bin_dir, "myapp"))
        self.driver = shutil.copy2(self.driver, os.path.join(self.work, "kuvo_reset_driver"))
        pidns = h.start(self.app, ["unshare", "-p", "-f", "--mount-proc", "sleep", "600"])
        # The PID namespace's first process; the test's programs join its namespaces.
        children = f"/proc/{pidns.pid}/task/{pidns.pid}/children"

        def first_child():
            with open(children) as f:
                return f.read().split()[:1]
        if not self.wait_for(first_child):
            raise RuntimeError("the PID namespace did not start")
        self.inside = ["nsenter", "-t", first_child()[0], "-p", "-m", "-n", "--"]

    def hold(self, program, tag, local):
        holder = Holder([*self.inside, program, PEERS, "hold", tag,
                         *(f"{name}={where}" for name, where in OUTSIDE.items()), *(["--local"] if local else [])])
        self.check(holder.ready == {"ready": list(OUTSIDE)}, f"{tag}: the holder said {holder.ready}")
        return holder

    def server_ends(self, tags, wanted, timeout=LIMIT):
        """The server's end lines for the tags, waiting until `wanted` of them came."""
        deadline = time.monotonic() + timeout
        while True:
            ends = {row["tag"]: row["end"] for row in self.server.drain() if row.get("tag") in tags}
            if len(ends) >= wanted or time.monotonic() >= deadline:
                return ends
            self.server.next(timeout=0.1)

    def case(self, index, what, rule, reset, user=()):
        ruled_tag, other_tag = f"c{index}-ruled", f"c{index}-other"
        ruled = self.hold(self.myapp, ruled_tag, local=True)
        other = self.hold("/usr/bin/python3", other_tag, local=False)
        try:
            if not ruled.ready or not other.ready:
                return
            run = subprocess.run([*self.inside, *user, self.driver, *rule], capture_output=True, text=True,
                                 timeout=LIMIT)
            bodies = [line[9:] for line in run.stderr.splitlines()]
            self.check(run.returncode == 0, f"{what}: the driver ended with {run.returncode}: {run.stderr}")
            self.check(bodies == ([RESET_LINE] if reset else []), f"{what}: the driver logged {bodies}")

            outside_tags = [f"{ruled_tag}-{name}" for name in OUTSIDE]
            ends = self.server_ends(outside_tags, len(OUTSIDE) if reset else 0)
            expected = {tag: "ECONNRESET" for tag in outside_tags} if reset else {}
            self.check(ends == expected, f"{what}: the server saw the ends {ends}, expected {expected}")

            ended = "ECONNABORTED" if reset else "data"
            got = ruled.ask("probe")
            want = {**{name: ended for name in OUTSIDE}, "loopback": "data", "listener": "data"}
            self.check(got == want, f"{what}: the ruled program found {got}, expected {want}")
            got = other.ask("probe")
            self.check(got == {name: "data" for name in OUTSIDE}, f"{what}: the other program found {got}")
            others = self.server_ends([f"{other_tag}-{name}" for name in OUTSIDE], 0, timeout=0)
            self.check(others == {}, f"{what}: the other program's connections ended at the server: {others}")
        finally:
            ruled.close()
            other.close()

    def run_all(self):
        folder = os.path.join(self.work, "apps", "MyApp")
        cases = [
            # what, the driver's rule, whether the three outside connections end, as whom
            ("the path", ["--path", self.myapp], True, ()),
            ("the name in capitals", ["--name", "MYAPP"], True, ()),
            ("the folder", ["--folder", folder], True, ()),
            ("the folder with a slash", ["--folder", folder + "/"], True, ()),
            ("a name that is only a prefix", ["--name", "myap"], False, ()),
            ("a folder that is only a prefix", ["--folder", folder[:-1]], False, ()),
            ("the path, the driver as nobody", ["--path", self.myapp], False, NOBODY),
        ]
        for index, (what, rule, reset, user) in enumerate(cases):
            print(f"== {what}", flush=True)
            self.case(index, what, rule, reset, user)
        print("== through kuvocore", flush=True)
        record = os.path.join(self.work, "record.jsonl")
        open(record, "w").close()
        svc = fake_engine_service(self.kuvocore, self.settings, record, netns=self.app)
        holder = self.hold(self.myapp, "svc", local=False)
        try:
            if holder.ready:
                self.through_service(svc, holder)
        finally:
            svc.close()
            holder.close()

    def through_service(self, svc, holder):
        params = {"link": LINK, "mode": "selected", "sites": [],
                  "apps": [{"name": "MyApp", "exe_path": self.myapp}]}
        reply = svc.call("connect", params, timeout=30)
        connected = time.monotonic()
        if not self.check(reply.get("result", {}).get("ok"), f"connect answered {reply}"):
            return
        before = [f"svc-{name}" for name in OUTSIDE]
        ends = self.server_ends(before, len(before))
        self.check(ends == {tag: "ECONNRESET" for tag in before}, f"opened before connect: the server saw {ends}")

        time.sleep(max(0.0, connected + 0.2 - time.monotonic()))
        holder.ask("reopen v4 v4-after")
        ends = self.server_ends(["svc-v4-after"], 1)
        print(f"the reopened connection ended {time.monotonic() - connected:.2f} s after the connect reply",
              flush=True)
        self.check(ends == {"svc-v4-after": "ECONNRESET"}, f"reopened after the start: the server saw {ends}")

        reply = svc.call("disconnect", timeout=30)
        self.check(reply.get("result") == {"ok": True}, f"disconnect answered {reply}")
        holder.ask("reopen v6 v6-after-disconnect")
        # Past the run's last repeat (5.9 s after its start): none may come any more.
        time.sleep(6.5)
        got = holder.ask("probe")
        self.check(got and got.get("v6") == "data", f"after disconnect the program found {got}")
        ends = self.server_ends(["svc-v6-after-disconnect"], 0, timeout=0)
        self.check(ends == {}, f"after disconnect the server saw {ends}")
        lines = [body for body in svc.log_bodies() if body.startswith(RESET.format(""))]
        self.check(lines == [RESET.format(3), RESET.format(1)], f"the service's reset lines: {lines}")


def main():
    driver, kuvocore, settings = (os.path.abspath(p) for p in sys.argv[1:4])
    return run_in_namespaces("kuvo-ruled-reset-", lambda h, work: Test(h, work, driver, kuvocore, settings),
                             lambda t: t.run_all())


if __name__ == "__main__":
    sys.exit(main())
