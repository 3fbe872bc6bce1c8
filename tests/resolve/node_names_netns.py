#!/usr/bin/python3
"""Node names against a real system resolver: dnsmasq in a namespace of our own.

usage: node_names_netns.py NODE_PROBE
Needs root (namespaces); skipped without it.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netns_run import Checks, run_in_namespaces  # noqa: E402

RESOLVER = "10.77.0.53"
SILENT = "10.77.0.54"
ERROR, WARN, INFO = 1, 2, 3


def check_names(t, probe):
    h, tmp, check = t.h, t.work, t.check
    ns = h.namespace("nodes")
    for address in (RESOLVER, SILENT):
        h.run(ns, ["ip", "addr", "add", f"{address}/32", "dev", "lo"])
    h.start(ns, ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
                 "--bind-interfaces", f"--listen-address={RESOLVER}", "--port=53",
                 "--pid-file=", "--user=root",
                 "--address=/node-a.kuvo.test/192.0.2.10",
                 "--address=/node-b.kuvo.test/2001:db8::b",
                 "--address=/fake.kuvo.test/198.18.0.5"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    h.wait_port(ns, 53, proto="udp")
    # A resolver that takes the queries and never answers.
    h.start(ns, ["/usr/bin/python3", "-c",
                 "import socket,time\n"
                 "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                 f"s.bind(('{SILENT}',53))\n"
                 "time.sleep(120)\n"])
    # Until it has bound, queries meet a closed port and fail at once instead of hanging.
    t.wait_for(lambda: h.run(ns, ["ss", "-H", "-lun", f"src {SILENT}:53"], capture_output=True,
                             text=True).stdout.strip(), timeout=20)

    def probe_run(document, node_file=None, resolver=RESOLVER):
        h.resolver(ns, [resolver])
        doc = os.path.join(tmp, "doc.json")
        with open(doc, "w") as f:
            json.dump(document, f)
        argv = [probe, doc] + ([node_file] if node_file else [])
        out = h.run(ns, argv, capture_output=True, text=True, timeout=30).stdout
        return json.loads(out)

    def messages(result, level=None):
        return [l["message"] for l in result["log"] if level is None or l["level"] == level]

    nodes = os.path.join(tmp, "vpn_cache.nodes")
    witness = os.path.join(tmp, "witness")

    # Fresh answers: pinned, remembered, the file replaced rather than rewritten.
    with open(nodes, "w") as f:
        f.write("node-a.kuvo.test 192.0.2.99\nold.kuvo.test 192.0.2.50")
    os.link(nodes, witness)
    doc = {"outbounds": [
        {"tag": "a", "type": "naive", "server": "node-a.kuvo.test", "server_port": 443},
        {"tag": "b", "type": "hysteria2", "server": "node-b.kuvo.test",
         "tls": {"enabled": True, "server_name": "front.kuvo.test"}},
        {"tag": "a2", "type": "naive", "server": "node-a.kuvo.test", "tls": None},
        {"tag": "direct", "type": "direct"}]}
    r = probe_run(doc, nodes)
    check(r["ok"], f"fresh: {r}")
    if r["ok"]:
        obs = r["tree"]["outbounds"]
        check(obs[0]["server"] == "192.0.2.10", f"a pinned: {obs[0]}")
        check(obs[0]["tls"] == {"enabled": True, "server_name": "node-a.kuvo.test"}, f"a tls: {obs[0]}")
        check(obs[1]["server"] == "2001:db8::b", f"b pinned: {obs[1]}")
        check(obs[1]["tls"]["server_name"] == "front.kuvo.test", f"b keeps its name: {obs[1]}")
        check(obs[2]["server"] == "192.0.2.10" and obs[2]["tls"] is None, f"a2: {obs[2]}")
        check(r["addresses"] == ["192.0.2.10", "2001:db8::b"], f"addresses: {r['addresses']}")
    with open(nodes) as f:
        check(f.read() == "node-a.kuvo.test 192.0.2.10\nnode-b.kuvo.test 2001:db8::b\nold.kuvo.test 192.0.2.50",
              "node file content")
    with open(witness) as f:
        check(f.read() == "node-a.kuvo.test 192.0.2.99\nold.kuvo.test 192.0.2.50", "node file written in place")
    check(not os.path.exists(nodes + ".tmp") and not os.path.exists(os.path.join(tmp, "vpn_cache.nodes.tmp")),
          "temporary file left")

    # An answer in the fake-address range is refused.
    fake = {"outbounds": [{"tag": "f", "server": "fake.kuvo.test"}]}
    r = probe_run(fake)
    check(not r["ok"] and r["error"] == "имя ноды «fake.kuvo.test» не разрешилось", f"fake: {r}")
    check("имя ноды «fake.kuvo.test» разрешилось в подставной адрес 198.18.0.5 — ответ отвергнут"
          in messages(r, ERROR), f"fake log: {r['log']}")
    with open(nodes, "a") as f:
        f.write("\nfake.kuvo.test 192.0.2.77")
    r = probe_run(fake, nodes)
    check(r["ok"] and r["tree"]["outbounds"][0]["server"] == "192.0.2.77", f"fake, remembered: {r}")

    # A silent resolver: the wait is given up and the remembered addresses serve.
    r = probe_run(doc, nodes, resolver=SILENT)
    check(r["ok"], f"silent: {r}")
    check(messages(r, WARN)[:1] == ["системный резолвер молчит — берём запомненные адреса"], f"silent log: {r['log']}")
    check(700 <= r["waited_ms"] <= 4000, f"silent wait {r['waited_ms']} ms")
    if r["ok"]:
        check(r["addresses"] == ["192.0.2.10", "2001:db8::b"], f"silent addresses: {r['addresses']}")
    # ... and without remembered addresses the bring-up fails.
    r = probe_run(doc, None, resolver=SILENT)
    check(not r["ok"] and r["error"] == "имя ноды «node-a.kuvo.test» не разрешилось", f"silent, no file: {r}")


def main():
    probe = sys.argv[1]
    return run_in_namespaces("kuvo-node-names-", lambda h, work: Checks(h, work), lambda t: check_names(t, probe))


if __name__ == "__main__":
    sys.exit(main())
