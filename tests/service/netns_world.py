"""A small world for kuvocore and its engine, made of network namespaces only.

An application namespace whose default route leads over a veth pair to an outside
namespace. The outside namespace runs dnsmasq (the application namespace's resolver
through /etc/netns) and one web server that answers on addresses that exist only on its
lo, outside every range the engine sends direct by itself, under two names of the zone
kuvo.example. resolvectl and resolvconf are recording stubs on PATH; pkill is a stub
bound over the real one in a private mount namespace, so that the engine's cache flush
signals nothing outside (so are the other two, where the system has them). The service runs in the application namespace, copied with the
engine into a folder of its own, through the JSON-lines driver.

Used by the service's namespace test and by the demonstration (`make run`).
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
from kuvocore_driver import Service  # noqa: E402

OUT, APP = "10.77.0.1", "10.77.0.2"
WWW, CDN, BARE = "11.77.9.1", "11.77.9.2", "11.77.9.3"  # BARE has no name
NODE = "11.77.8.8"  # stands for the node; nothing answers there
ZONE = "kuvo.example"
NAMES = {f"www.{ZONE}": WWW, f"cdn.{ZONE}": CDN}
WEB_PORT = 8000
TUN = "kuvotun"
TUN_DEVICE = "/dev/net/tun"
DOCUMENT = os.path.join(".config", "Kuvo Connect", "vpn_config.json")

STUB = """#!/bin/sh
echo "{name} $*" >> {calls}
{extra}
exit 0
"""
# The real resolvectl would make the tunnel the namespace's resolver, and asked about
# the tunnel's link it lists no server of its own; so does this one.
RESOLVECTL_EXTRA = """case "$1" in
  dns) if [ -n "$3" ]; then echo "nameserver $3" > /etc/resolv.conf; else echo "Link 9 ($2):"; fi ;;
  revert) cat {saved} > /etc/resolv.conf ;;
esac"""

# Binds each STUB over the program file TARGET, then runs the rest.
BIND_STUBS = 'while [ "$1" != -- ]; do mount --bind "$1" "$2" || exit 1; shift 2; done; shift; exec "$@"'
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

PAGE = "kuvo page\n"
BIG = 4 << 20  # bytes of /big, for the traffic totals


# The other resolv.conf files the service reads: where the host has one, an empty file is
# bound over it for the service, so that none of the host's servers becomes a candidate.
OTHER_RESOLV_CONFS = ("/etc/resolv.conf.dnsmasq", "/run/systemd/resolve/resolv.conf",
                      "/var/run/NetworkManager/resolv.conf", "/run/NetworkManager/resolv.conf",
                      "/run/connman/resolv.conf")


class World:
    def __init__(self, harness, work, records=None):
        """records: more names for dnsmasq to answer, name → IPv4 address."""
        self.h, self.work = harness, work
        self.records = dict(NAMES, **(records or {}))
        self.calls_path = f"{work}/calls"
        self.bin = f"{work}/bin"  # on PATH
        self.bound = f"{work}/bound"  # bound over the system's own programs

    def setup(self):
        h = self.h
        self.out, self.app = h.namespace("out"), h.namespace("app")
        h.veth(self.app, f"{APP}/24", self.out, f"{OUT}/24")
        for addr in (WWW, CDN, BARE):
            h.run(self.out, ["ip", "addr", "add", f"{addr}/32", "dev", "lo"])
        h.run(self.app, ["ip", "route", "add", "default", "via", OUT])
        self.dnsmasq_log = f"{self.work}/dnsmasq.log"
        self.dnsmasq = self.start_dnsmasq()
        www = f"{self.work}/www"
        os.makedirs(www)
        with open(f"{www}/index.html", "w") as f:
            f.write(PAGE)
        with open(f"{www}/big", "wb") as f:
            f.write(b"k" * BIG)
        self.web_log_path = f"{self.work}/web.log"
        self.web_log = open(self.web_log_path, "w")
        h.start(self.out, ["/usr/bin/python3", "-m", "http.server", "--bind", "0.0.0.0", "--directory", www,
                           str(WEB_PORT)], stdout=self.web_log, stderr=self.web_log)
        h.wait_port(self.out, 53, proto="udp")
        h.wait_port(self.out, WEB_PORT)
        h.resolver(self.app, [OUT])
        self.resolv = f"/etc/netns/{self.app}/resolv.conf"
        self.saved_resolv = f"{self.work}/resolv.saved"
        shutil.copy(self.resolv, self.saved_resolv)
        os.makedirs(self.bin)
        os.makedirs(self.bound)
        # pkill stays off PATH: the engine takes the system's own, which the stub hides.
        for folder, name in ((self.bin, "resolvectl"), (self.bin, "resolvconf"), (self.bound, "pkill")):
            extra = RESOLVECTL_EXTRA.format(saved=self.saved_resolv) if name == "resolvectl" else ""
            with open(f"{folder}/{name}", "w") as f:
                f.write(STUB.format(name=name, calls=self.calls_path, extra=extra))
            os.chmod(f"{folder}/{name}", 0o755)
        # The engine prefers the system's own helpers to PATH: where one is installed,
        # its stub is bound over it too.
        self.binds = [f"{self.bound}/pkill", shutil.which("pkill", path=SYSTEM_PATH)]
        for name in ("resolvectl", "resolvconf"):
            if real := shutil.which(name, path=SYSTEM_PATH):
                self.binds += [f"{self.bin}/{name}", real]
        empty = f"{self.work}/empty"
        open(empty, "w").close()
        for path in OTHER_RESOLV_CONFS:
            if os.path.isfile(path):
                self.binds += [empty, path]
        # A service run as another user still writes its records and the resolver file.
        open(self.calls_path, "w").close()
        for path in (self.calls_path, self.resolv, self.saved_resolv):
            os.chmod(path, 0o666)
        os.chmod(self.work, 0o755)

    def start_dnsmasq(self):
        """dnsmasq on the gateway, every query it gets logged to dnsmasq_log."""
        records = [f"--host-record={name},{addr}" for name, addr in self.records.items()]
        return self.h.start(self.out, ["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                       f"--listen-address={OUT}", f"--pid-file={self.work}/dnsmasq.pid",
                                       "--log-queries", f"--log-facility={self.dnsmasq_log}", *records],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def dnsmasq_queries(self):
        try:
            with open(self.dnsmasq_log) as f:
                return [line for line in f.read().splitlines() if "query[" in line]
        except FileNotFoundError:
            return []

    # --- the service ---

    def service(self, kuvocore, kuvoengine, user=None, prepare=None, env=None):
        """kuvocore and kuvoengine copied together, run in the application namespace;
        user: (user, group) to run as through setpriv, after the stubs are bound."""
        binds = list(self.binds)
        if user and stat.S_IMODE(os.stat(TUN_DEVICE).st_mode) & 0o006 != 0o006:
            binds += [self.open_tun_device(), TUN_DEVICE]
        as_user = ["setpriv", f"--reuid={user[0]}", f"--regid={user[1]}", "--clear-groups",
                   "--inh-caps=-all"] if user else []
        wrap = ["ip", "netns", "exec", self.app, "unshare", "-m", "--", "sh", "-c", BIND_STUBS, "sh",
                *binds, "--", *as_user]
        environment = {"PATH": f"{self.bin}:{SYSTEM_PATH}"}
        environment.update(env or {})
        return Service(kuvocore, siblings=(kuvoengine,), env=environment, wrap=wrap, prepare=prepare)

    def open_tun_device(self):
        """A TUN device node that every user may open, for a system whose own is root's
        alone: bound over it in the service's mount namespace only."""
        node = f"{self.work}/tun"
        if not os.path.exists(node):
            device = os.stat(TUN_DEVICE).st_rdev
            os.mknod(node, stat.S_IFCHR | 0o666, device)
            os.chmod(node, 0o666)
        return node

    @staticmethod
    def document_path(service):
        return os.path.join(service.home, DOCUMENT)

    @staticmethod
    def engine_pids(service):
        """Processes running the engine copied beside this service."""
        engine = os.path.join(service.folder, "kuvoengine")
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/exe") == engine:
                    pids.append(int(entry))
            except OSError:
                pass
        return pids

    # --- the application namespace ---

    def ip(self, *args):
        return self.h.run(self.app, ["ip", *args], capture_output=True, text=True, check=False).stdout

    def tun_index(self):
        text = self.ip("-o", "link", "show", TUN)
        return text.split(":", 1)[0] if text else None

    def tun_packets(self):
        text = self.ip("-s", "-j", "link", "show", TUN)
        if not text:
            return 0
        stats = json.loads(text)[0]["stats64"]
        return stats["rx"]["packets"] + stats["tx"]["packets"]

    def calls(self):
        with open(self.calls_path) as f:
            return f.read().splitlines()

    def reset_calls(self):
        open(self.calls_path, "w").close()

    def web_log_text(self):
        self.web_log.flush()
        with open(self.web_log_path) as f:
            return f.read()

    def fetch(self, url, program="curl", timeout=5):
        """curl (or a copy of it) in the application namespace; IPv4 lookups only, as
        dnsmasq without an upstream refuses AAAA questions."""
        return self.h.run(self.app, [program, "-4", "-sS", "--max-time", str(timeout), "-o", "-", url],
                          capture_output=True, check=False)

    def wait_for(self, cond, timeout=10, step=0.05):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(step)
        return cond()


def url(host, path="/"):
    return f"http://{host}:{WEB_PORT}{path}"
