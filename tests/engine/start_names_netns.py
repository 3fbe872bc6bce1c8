#!/usr/bin/python3
"""kuvoengine's start with node names while the system resolver stays silent: a start
that fails writes exactly one failure status line and ends with exit code 1 at once,
without waiting for the name lookup that still hangs in the resolver.

usage: start_names_netns.py KUVOENGINE
Needs root (namespaces); skipped without it.
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netns import Harness, not_root_exit_code  # noqa: E402
from netns_run import finish  # noqa: E402

SILENT = "10.77.1.54"
# Far longer than any test here may take: a start that waits for the lookup shows as
# a run that does not end before the limit below.
RESOLVER_TIMEOUT = 60
RUN_LIMIT = 30

TUN = {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"]}
NODES = [{"type": "naive", "tag": "a", "server": "node-a.kuvo.test", "server_port": 443},
         {"type": "direct", "tag": "direct"}]


def main():
    if os.geteuid() != 0:
        return not_root_exit_code()
    engine = os.path.abspath(sys.argv[1])
    failures = []

    with Harness() as h, tempfile.TemporaryDirectory(prefix="kuvo-start-") as work:
        ns = h.namespace("start")
        h.run(ns, ["ip", "addr", "add", f"{SILENT}/32", "dev", "lo"])
        # Takes the queries and never answers.
        h.start(ns, ["/usr/bin/python3", "-c",
                     "import socket,time\n"
                     "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                     f"s.bind(('{SILENT}',53))\n"
                     "time.sleep(600)\n"])
        h.wait_port(ns, 53, proto="udp")
        h.resolver(ns, [SILENT])
        with open(f"/etc/netns/{ns}/resolv.conf", "a") as f:
            f.write(f"options timeout:{RESOLVER_TIMEOUT} attempts:1\n")

        def expect(what, document, kind, error_prefix):
            path = os.path.join(work, "config.json")
            with open(path, "w") as f:
                json.dump(document, f)
            try:
                p = h.run(ns, [engine, path], check=False, stdin=subprocess.DEVNULL, capture_output=True,
                          env={**os.environ, "KUVO_LOG": "debug"}, timeout=RUN_LIMIT)
            except subprocess.TimeoutExpired:
                failures.append(f"{what}: still running after {RUN_LIMIT} s (waiting for the lookup?)")
                return
            out = p.stdout.decode("utf-8", "replace")
            lines = out.splitlines()
            if p.returncode != 1 or len(lines) != 1 or not out.endswith("\n"):
                failures.append(f"{what}: exit {p.returncode}, stdout {out!r}, stderr {p.stderr!r}")
                return
            line = json.loads(lines[0])
            if line.get("ok") is not False or line.get("kind") != kind or \
                    not line.get("error", "").startswith(error_prefix):
                failures.append(f"{what}: {lines[0]}")

        # The lookup has started when the typed reading fails.
        expect("broken section after the lookup started",
               {"inbounds": [TUN], "outbounds": NODES, "log": {"level": 5}},
               "config", "конфиг: конфиг не разобран: ")
        # A usable document gets past the interface to the settling, which finds no
        # address: nothing answered and nothing is remembered.
        expect("usable document", {"inbounds": [TUN], "outbounds": NODES},
               "create", "имя ноды «node-a.kuvo.test» не разрешилось")

    return finish(failures, listed=True)


if __name__ == "__main__":
    sys.exit(main())
