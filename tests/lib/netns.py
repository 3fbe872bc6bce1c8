"""Network-namespace harness for Python test scripts.

    with Harness() as h:
        a, b = h.namespace("a"), h.namespace("b")
        h.veth(a, "10.9.0.1/24", b, "10.9.0.2/24")
        h.run(a, ["ping", "-c1", "10.9.0.2"])
        h.start(b, ["dnsmasq", "-k", ...])      # stopped when the harness closes
        h.resolver(a, ["10.9.0.2"])              # the namespace's own resolv.conf

Everything made here is removed when the harness closes, also on an exception, at
interpreter exit and on SIGTERM/SIGINT/SIGHUP. Namespaces left by a run that was killed
outright are swept by the next run: their names carry the owning process id. Nothing
here touches the host namespace's links, routes or DNS. Needs root.
"""

import atexit
import os
import random
import shutil
import signal
import subprocess
import time

PREFIX = "kt"


def not_root_exit_code():
    """For a script run without root: 77 (a skip) normally, 1 when KUVO_REQUIRE_ROOT=1,
    as CI sets it: CI runs as root, so a skip there would hide a lost test."""
    if os.environ.get("KUVO_REQUIRE_ROOT") == "1":
        print("needs root, and KUVO_REQUIRE_ROOT=1 makes that a failure")
        return 1
    print("skipped: needs root")
    return 77


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def _delete(name):
    pids = _ip("netns", "pids", name, check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    _ip("netns", "delete", name, check=False)
    shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)


def sweep_stale():
    """Removes namespaces of earlier runs whose owning process is gone."""
    for line in _ip("netns", "list", check=False).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX) or "-" not in name:
            continue
        owner = name[len(PREFIX):].split("-", 1)[0]
        if not owner.isdigit():
            continue
        try:
            os.kill(int(owner), 0)
        except ProcessLookupError:
            _delete(name)
        except PermissionError:
            pass


class Harness:
    def __init__(self):
        self._namespaces = []
        self._procs = []
        self._counter = 0
        self._closed = False

    def __enter__(self):
        sweep_stale()
        atexit.register(self.close)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self._on_signal)
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _on_signal(self, signum, _frame):
        self.close()
        raise SystemExit(128 + signum)

    def namespace(self, tag="ns"):
        self._counter += 1
        name = f"{PREFIX}{os.getpid()}-{tag}-{self._counter}-{random.randrange(1 << 15)}"
        _ip("netns", "add", name)
        self._namespaces.append(name)
        _ip("-n", name, "link", "set", "lo", "up")
        return name

    def veth(self, ns_a, addr_a, ns_b, addr_b, if_a="veth0", if_b="veth1"):
        _ip("-n", ns_a, "link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", ns_b)
        for ns, ifname, addr in ((ns_a, if_a, addr_a), (ns_b, if_b, addr_b)):
            extra = ["nodad"] if ":" in addr else []
            _ip("-n", ns, "addr", "add", addr, "dev", ifname, *extra)
            _ip("-n", ns, "link", "set", ifname, "up")

    def run(self, ns, argv, **kwargs):
        kwargs.setdefault("check", True)
        return subprocess.run(["ip", "netns", "exec", ns, *argv], **kwargs)

    def start(self, ns, argv, **kwargs):
        proc = subprocess.Popen(["ip", "netns", "exec", ns, *argv], **kwargs)
        self._procs.append(proc)
        return proc

    def resolver(self, ns, servers):
        os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
        with open(f"/etc/netns/{ns}/resolv.conf", "w") as f:
            f.writelines(f"nameserver {s}\n" for s in servers)

    def wait_port(self, ns, port, proto="tcp", timeout=5.0):
        flag = "-lun" if proto == "udp" else "-ltn"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.run(ns, ["ss", "-H", flag, f"sport = :{port}"], capture_output=True, text=True).stdout
            if out.strip():
                return
            time.sleep(0.05)
        raise TimeoutError(f"nothing listens on {proto} port {port} in {ns}")

    def close(self):
        if self._closed:
            return
        self._closed = True
        for proc in self._procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self._procs:
            try:
                proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for name in self._namespaces:
            _delete(name)
