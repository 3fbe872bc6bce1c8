#!/usr/bin/python3
"""kuvocore's resolver steps against real servers, in namespaces of the test's own.

The pinned resolver: the application namespace's resolv.conf is rewritten per row, and
the document's direct DNS server and the log follow it. The pre-resolution: an HTTPS
stand-in plays both DNS-over-HTTPS resolvers (tests/fixtures/https_stand_in.py, its CA
handed in through SSL_CERT_FILE, its names in the namespace's hosts file), and the
world's dnsmasq is the system resolver behind them. The registration check: a resolvectl
stub on PATH that lists a server for the tunnel's link, noting when it is called and with
which capabilities, the service run as nobody on its file capabilities.

usage: resolvers_netns.py KUVOCORE KUVOENGINE SETTINGS_JSON [CASE...]
Needs root (namespaces, setpriv, setcap); skipped without it.
"""
import datetime
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "envelope"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, HERE)
from cryptography.hazmat.primitives import serialization  # noqa: E402
from kuvocore_netns import CONNECT_TIMEOUT, Test as ServiceTest, plan  # noqa: E402
from netns_run import run_in_namespaces  # noqa: E402
from netns_world import APP, OUT, TUN, TUN_DEVICE, WWW, ZONE, World  # noqa: E402
import tls_certs  # noqa: E402

DOH = "11.77.9.4"  # the stand-in's address, on the outside namespace's lo
APP2, OUT2 = "10.78.0.2", "10.78.0.1"  # a second way out, with a DNS server of its own
STUB_LISTS = "системный резолвер похож на локальную заглушку"
PINNED = f"{STUB_LISTS} — direct-домены пойдут напрямую на {OUT}"
NOT_PINNED = f"{STUB_LISTS}, но обходной DNS не найден — direct-домены пойдут через резолвер ОС"
SERVER_WARNING = "⚠️ Предразрешение адреса сервера не удалось — ядро попробует само."
CDN_WARNING = "⚠️ Адрес CDN не разрешён — туннель через него не поднимется."
DROPPED = f"Снята DNS-регистрация {TUN} в systemd-resolved (защита от петли системного резолва)."
RESOLVED_HEADER = ("# This is /run/systemd/resolve/stub-resolv.conf managed by man:systemd-resolved(8).\n"
                   "# Do not edit.\n")
CDN_KEY = "a3V2b2tleWt1dm9rZXk="

# What the system resolver (dnsmasq) knows beyond the world's own names.
SYSTEM_NAMES = {f"silent.{ZONE}": "11.77.9.30", f"untrusted.{ZONE}": "11.77.9.41",
                f"proxied.{ZONE}": "11.77.9.51", f"fake.{ZONE}": "198.18.0.5"}
# What the stand-in answers.
DOH_NAMES = {
    f"node.{ZONE}": "a:203.0.113.10",
    f"edge.{ZONE}": "a:203.0.113.11",
    f"second.{ZONE}": {"resolve": "empty", "dns-query": "a:203.0.113.20"},
    f"chain.{ZONE}": "cname:203.0.113.21",
    f"silent.{ZONE}": "silent",
    f"lost.{ZONE}": "500",
    f"untrusted.{ZONE}": "a:203.0.113.40",
    f"proxied.{ZONE}": "a:203.0.113.50",
}

# resolvectl for the registration check: "dns" lists a server for the link, and the
# service's first "revert" fails with "boom"; each call is noted with its time, the
# program that ran it (the engine runs resolvectl too, with its network rights) and the
# capabilities it ran with.
RESOLVECTL = """#!/bin/sh
caps=$(grep -E '^Cap(Eff|Amb)' /proc/self/status | tr -s '\\t ' ' ' | tr '\\n' ' ')
parent=$(cat /proc/$PPID/comm)
echo "$(date +%s.%N) $parent $* | $caps" >> {calls}
case "$1" in
  dns) [ -n "$3" ] && exit 0; echo "Link 9 ($2): 10.0.0.2" ;;
  revert) if [ "$parent" = kuvocore ] && [ ! -e {failed} ]; then touch {failed}; echo boom >&2; exit 1; fi ;;
esac
exit 0
"""


def naive(host, cdn=None):
    link = f"naive+https://user:pass@{host}:443"
    if cdn:
        link += f"?cdn={cdn}&cdnp=/k&cdnk={CDN_KEY}"
    return link


class Test(ServiceTest):
    def setup(self):
        super().setup()
        w = self.w
        w.h.run(w.out, ["ip", "addr", "add", f"{DOH}/32", "dev", "lo"])
        certs = os.path.join(self.work, "certs")
        os.makedirs(certs)
        now = datetime.datetime.utcnow()
        ca, ca_key = tls_certs.make_ca("kuvo test DoH CA")
        leaf, leaf_key = tls_certs.make_leaf(ca, ca_key, ["doh1.kuvo.example", "doh2.kuvo.example"],
                                             now - tls_certs.DAY, now + tls_certs.DAY)
        with open(os.path.join(certs, "doh.pem"), "wb") as f:
            f.write(leaf.public_bytes(serialization.Encoding.PEM))
        with open(os.path.join(certs, "doh.key"), "wb") as f:
            f.write(leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
        self.ca_file = os.path.join(certs, "ca.pem")
        self.other_ca = os.path.join(certs, "other.pem")
        for path, cert in ((self.ca_file, ca), (self.other_ca, tls_certs.make_ca("nobody trusts this one")[0])):
            with open(path, "wb") as f:
                f.write(cert.public_bytes(serialization.Encoding.PEM))
        os.chmod(certs, 0o755)
        self.script = os.path.join(self.work, "doh.json")
        with open(self.script, "w") as f:
            json.dump({"names": DOH_NAMES}, f)
        self.doh_log = os.path.join(self.work, "doh.log")
        open(self.doh_log, "w").close()
        w.h.start(w.out, ["/usr/bin/python3", os.path.join(HERE, "..", "fixtures", "https_stand_in.py"), DOH, "443",
                          os.path.join(certs, "doh.pem"), os.path.join(certs, "doh.key"), self.script,
                          self.doh_log])
        w.h.wait_port(w.out, 443)
        with open(f"/etc/netns/{w.app}/hosts", "w") as f:
            f.write(f"127.0.0.1 localhost\n{DOH} doh1.kuvo.example doh2.kuvo.example\n")

    def doh_requests(self):
        with open(self.doh_log) as f:
            return f.read().splitlines()

    def write_resolv(self, text):
        for path in (self.w.resolv, self.w.saved_resolv):
            with open(path, "w") as f:
                f.write(text)

    def outbound(self, svc, link, what):
        """The proxy outbound of the document that `connect` with `link` wrote."""
        svc.call("connect", plan(link=link), timeout=CONNECT_TIMEOUT)
        doc = self.document(svc)
        svc.call("disconnect", timeout=30)
        return next((o for o in doc["outbounds"] if o.get("tag") == "proxy"), {})

    @staticmethod
    def dns_local(doc):
        return next((s for s in doc.get("dns", {}).get("servers", []) if s.get("tag") == "dns-local"), None)

    # --- the pinned resolver ---

    def run_pinned(self):
        rows = [
            ("stub", "nameserver 127.0.0.53\n", {"server": OUT, "tag": "dns-local", "type": "udp"}, PINNED),
            ("resolved", RESOLVED_HEADER + "nameserver 127.0.0.53\n", {"tag": "dns-local", "type": "local"}, None),
            ("stub and a server", "nameserver 127.0.0.53\nnameserver 10.0.0.9\n",
             {"tag": "dns-local", "type": "local"}, None),
        ]
        for what, resolv, expected, line in rows:
            self.write_resolv(resolv)
            before = len(self.w.dnsmasq_queries())
            with self.start() as svc:
                ok, _ = self.connect(svc, plan(), what)
                if ok:
                    got = self.dns_local(self.document(svc))
                    self.check(got == expected, f"{what}: dns-local {got}")
                    bodies = svc.log_bodies()
                    if line:
                        self.check(any(b.endswith(line) for b in bodies), f"{what}: no line «{line}» in {bodies}")
                        self.direct_name_through_pinned(what)
                    else:
                        self.check(not any(STUB_LISTS in b for b in bodies), f"{what}: {bodies}")
                    svc.call("disconnect", timeout=30)
            if expected["type"] == "local":
                probes = [q for q in self.w.dnsmasq_queries()[before:] if "query[NS]" in q]
                self.check(not probes, f"{what}: probed {probes}")
        # No upstream answers: the gateway's dnsmasq is gone. Then a second gateway of
        # a higher metric, with a DNS server behind it, is the one that answers.
        self.write_resolv("nameserver 127.0.0.53\n")
        self.w.dnsmasq.kill()
        self.w.dnsmasq.wait()
        try:
            self.pinned_row("no upstream", {"tag": "dns-local", "type": "local"}, NOT_PINNED)
            h = self.w.h
            second = h.namespace("up2")
            h.veth(self.w.app, f"{APP2}/24", second, f"{OUT2}/24", if_a="veth2", if_b="veth3")
            h.start(second, ["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                             f"--listen-address={OUT2}", f"--pid-file={self.work}/dnsmasq2.pid"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            h.wait_port(second, 53, proto="udp")
            h.run(self.w.app, ["ip", "route", "add", "default", "via", OUT2, "metric", "100"])
            try:
                self.pinned_row("second gateway", {"server": OUT2, "tag": "dns-local", "type": "udp"},
                                f"{STUB_LISTS} — direct-домены пойдут напрямую на {OUT2}")
            finally:
                h.run(self.w.app, ["ip", "route", "del", "default", "via", OUT2], check=False)
        finally:
            self.w.dnsmasq = self.w.start_dnsmasq()
            self.w.h.wait_port(self.w.out, 53, proto="udp")
            self.write_resolv(f"nameserver {OUT}\n")

    def direct_name_through_pinned(self, what):
        """A name no list names, asked in the application namespace while the tunnel is up,
        is answered, and the engine asked the pinned resolver from the uplink's address."""
        before = len(self.w.dnsmasq_queries())
        got = self.w.h.run(self.w.app, ["getent", "ahostsv4", f"www.{ZONE}"], capture_output=True, text=True,
                           check=False, timeout=15)
        self.check(WWW in got.stdout, f"{what}: www.{ZONE} not answered: {got.stdout} {got.stderr}")
        asked = [q for q in self.w.dnsmasq_queries()[before:] if f"query[A] www.{ZONE} from {APP}" in q]
        self.check(asked, f"{what}: dnsmasq saw {self.w.dnsmasq_queries()[before:]}")

    def pinned_row(self, what, expected, line):
        with self.start() as svc:
            ok, _ = self.connect(svc, plan(), what)
            if ok:
                got = self.dns_local(self.document(svc))
                self.check(got == expected, f"{what}: dns-local {got}")
                self.check(self.logged(svc, line), f"{what}: no line «{line}» in {svc.log_bodies()}")
                svc.call("disconnect", timeout=30)

    # --- the pre-resolution ---

    def run_pre_resolution(self):
        env = {"SSL_CERT_FILE": self.ca_file}
        with self.start(env=env) as svc:
            got = self.outbound(svc, naive(f"node.{ZONE}", cdn=f"edge.{ZONE}"), "named")
            self.check(got.get("server") == "203.0.113.10" and got.get("tls", {}).get("server_name") == f"node.{ZONE}"
                       and got.get("cdn", {}).get("address") == "203.0.113.11"
                       and got.get("cdn", {}).get("host") == f"edge.{ZONE}", f"named: {got}")
            requests = self.doh_requests()
            for form in ("/resolve", "/dns-query"):
                self.check(any(r.startswith(f"{form}?name=node.{ZONE}&type=A application/dns-json") for r in requests),
                           f"named: no {form} request in {requests}")
            asked = len(self.doh_requests())
            self.outbound(svc, naive(f"node.{ZONE}", cdn=f"edge.{ZONE}"), "again")
            self.check(len(self.doh_requests()) == asked, f"again: asked anew {self.doh_requests()[asked:]}")

            got = self.outbound(svc, naive(f"second.{ZONE}", cdn="203.0.113.12"), "first empty")
            self.check(got.get("server") == "203.0.113.20" and got.get("cdn", {}).get("address") == "203.0.113.12",
                       f"first empty: {got}")
            got = self.outbound(svc, naive(f"chain.{ZONE}"), "cname")
            self.check(got.get("server") == "203.0.113.21", f"cname: {got}")

            began = time.monotonic()
            got = self.outbound(svc, naive(f"silent.{ZONE}"), "silent")
            took = time.monotonic() - began
            # The system resolver only once both resolvers gave up (each request ends at
            # 6 s, the wait for them at 7 s); generous slack below that.
            self.check(got.get("server") == SYSTEM_NAMES[f"silent.{ZONE}"] and took >= 5,
                       f"silent: {got} after {took:.1f} s")

            since = len(svc.log_bodies())
            got = self.outbound(svc, naive(f"lost.{ZONE}", cdn=f"gone.{ZONE}"), "lost")
            self.check(got.get("server") == f"lost.{ZONE}" and got.get("cdn", {}).get("address") == "",
                       f"lost: {got}")
            bodies = svc.log_bodies()[since:]
            for line in (SERVER_WARNING, CDN_WARNING):
                self.check(any(b.endswith(line) for b in bodies), f"lost: no «{line}» in {bodies}")

            got = self.outbound(svc, naive(f"fake.{ZONE}"), "fake")
            self.check(got.get("server") == f"fake.{ZONE}", f"fake range: {got}")

        for what, env, name in (("untrusted", {"SSL_CERT_FILE": self.other_ca}, f"untrusted.{ZONE}"),
                                ("dead proxy", {"SSL_CERT_FILE": self.ca_file, "https_proxy": "http://127.0.0.1:9",
                                                "HTTPS_PROXY": "http://127.0.0.1:9"}, f"proxied.{ZONE}")):
            with self.start(env=env) as svc:
                got = self.outbound(svc, naive(name), what)
                self.check(got.get("server") == SYSTEM_NAMES[name], f"{what}: {got}")
        self.check(not any(r.startswith("/resolve?name=untrusted.") for r in self.doh_requests()),
                   "an untrusted stand-in was asked")

    # --- the registration check ---

    def run_registration(self):
        calls = os.path.join(self.work, "resolvectl.calls")
        failed = os.path.join(self.work, "resolvectl.failed")
        stub = os.path.join(self.w.bin, "resolvectl")
        saved = open(stub).read()
        with open(stub, "w") as f:
            f.write(RESOLVECTL.format(calls=calls, failed=failed))
        open(calls, "w").close()
        os.chmod(calls, 0o666)
        os.chmod(self.work, 0o777)
        try:
            self.registration(calls)
        finally:
            with open(stub, "w") as f:
                f.write(saved)

    def registration(self, calls):
        nobody = pwd.getpwnam("nobody")
        tun_shared = stat.S_IMODE(os.stat(TUN_DEVICE).st_mode) & 0o006 == 0o006
        probe = tempfile.mkdtemp(prefix="kuvo-caps-probe-")
        nosuid = os.statvfs(probe).f_flag & os.ST_NOSUID
        shutil.rmtree(probe)
        if nosuid or (not tun_shared and os.statvfs(self.w.work).f_flag & os.ST_NODEV):
            print("skipped without root: file capabilities or a TUN device copy are not possible here")
            return

        def prepare(svc):
            os.chmod(svc.folder, 0o755)
            os.chown(svc.home, nobody.pw_uid, nobody.pw_gid)
            subprocess.run(["setcap", "cap_net_admin,cap_net_raw+ep", svc.program], check=True)

        with self.start(user=(nobody.pw_name, "nogroup"), prepare=prepare) as svc:
            ok, _ = self.connect(svc, plan(), "registration")
            if not ok:
                return
            started = time.time()
            self.check(self.logged(svc, DROPPED, timeout=15), f"registration: {svc.log_bodies()}")
            svc.call("disconnect", timeout=30)
        with open(calls) as f:
            lines = f.read().splitlines()
        own = [line for line in lines if line.split()[1:2] == ["kuvocore"]]
        reverts = [float(line.split()[0]) - started for line in own if " revert " in line]
        self.check(len(reverts) == 3, f"registration: reverts {own}")
        if len(reverts) == 3:
            gaps = (reverts[1] - reverts[0], reverts[2] - reverts[1])
            self.check(1.5 < gaps[0] < 3.5 and 4 < gaps[1] < 7, f"registration: reverts at {reverts}")
        for line in own:
            caps = line.split("|", 1)[1].split()
            self.check(caps == ["CapEff:", "0000000000000000", "CapAmb:", "0000000000000000"],
                       f"resolvectl ran with rights: {line}")
        warnings = [b for b in svc.log_bodies() if "Не удалось снять DNS-регистрацию" in b]
        self.check(len(warnings) == 1 and warnings[0].endswith(
            f"⚠️ Не удалось снять DNS-регистрацию {TUN} в systemd-resolved: boom"), f"registration: {warnings}")


def main():
    kuvocore, kuvoengine, settings = (os.path.abspath(p) for p in sys.argv[1:4])
    cases = sys.argv[4:] or ["pinned", "pre_resolution", "registration"]

    def run(t):
        for name in cases:
            print(f"== {name}", flush=True)
            getattr(t, f"run_{name}")()

    return run_in_namespaces("kuvo-resolvers-netns-",
                             lambda h, work: Test(World(h, work, records=SYSTEM_NAMES), kuvocore, kuvoengine,
                                                  settings), run)


if __name__ == "__main__":
    sys.exit(main())
