"""The naive test node as the engine tests run it: tests/fixtures/naive_node.py behind
nghttpx -s, in a namespace of the test's own.

    node = start_naive_node(h, ns, work)  # answers 200 until told otherwise
    start_node_front(h, ns, f"{NODE},443", node.listen, f"{work}/nghttpx.log", tls=certs["good"])
    node.scenario({"status": 407})
"""
import json
import os
import subprocess

NODE_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "naive_node.py")
BACKEND = "127.0.0.1:8081"


class NaiveNode:
    """The node's scenario file (what it answers next) and its log of CONNECT heads."""

    def __init__(self, work, listen):
        self.listen = listen
        self.scenario_path = f"{work}/scenario.json"
        self.heads_path = f"{work}/heads.jsonl"

    def scenario(self, doc):
        with open(self.scenario_path, "w") as f:
            json.dump(doc, f)

    def heads(self):
        try:
            with open(self.heads_path) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []


def start_naive_node(h, ns, work, listen=BACKEND):
    """Starts the node on `listen` (cleartext HTTP/2), answering 200 to every CONNECT."""
    node = NaiveNode(work, listen)
    node.scenario({"status": 200})
    h.start(ns, ["/usr/bin/python3", NODE_FIXTURE, "--listen", listen, "--scenario", node.scenario_path,
                 "--log", node.heads_path], stdout=subprocess.DEVNULL)
    return node


def start_node_front(h, ns, frontend, backend, errorlog, tls=None, **popen):
    """nghttpx -s on `frontend` ("HOST,PORT") in front of the node at `backend`
    ("HOST:PORT"); TLS with `tls` = (certificate, key), else cleartext."""
    host, port = backend.split(":")
    keys = [str(tls[1]), str(tls[0])] if tls else []
    frontend += "" if tls else ";no-tls"
    return h.start(ns, ["nghttpx", "-s", "--conf=/dev/null", f"-f{frontend}", f"-b{host},{port}", "--workers=1",
                        "--no-via", f"--errorlog-file={errorlog}", *keys], **popen)
