#!/usr/bin/python3
"""The demonstration's tunnel: kuvocore, driven over its JSON lines as the desktop client
drives it, brings the engine up in demonstration namespaces (never the machine's own
network): connect with the direct-only plan, a page fetched, the traffic totals,
disconnect, and what was left behind.

usage: demo-service.py KUVOCORE KUVOENGINE SETTINGS_JSON
"""
import json
import os
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
sys.path.insert(0, os.path.join(ROOT, "tests", "service"))
sys.path.insert(0, os.path.join(ROOT, "tests", "envelope"))
from kv1 import Envelope  # noqa: E402
from netns import Harness  # noqa: E402
from netns_world import NODE, TUN, ZONE, World, url  # noqa: E402

LINK = f"vless://0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0@{NODE}:443?security=tls&sni=node.{ZONE}"


def show(title, text=""):
    print(f"-- {title}")
    for line in text.rstrip("\n").splitlines():
        print(f"   {line}")


def main():
    kuvocore, kuvoengine, settings = (os.path.abspath(p) for p in sys.argv[1:4])
    with Harness() as h, tempfile.TemporaryDirectory(prefix="kuvo-demo-") as work:
        world = World(h, work)
        world.setup()
        with world.service(kuvocore, kuvoengine) as svc:
            request = {"link": LINK, "mode": "selected", "apps": [], "sites": [], "reload": False}
            show("the client asks: connect", json.dumps(request, ensure_ascii=False))
            reply = svc.call("connect", request, timeout=60)
            show("the service answers", json.dumps(reply, ensure_ascii=False))
            show("its events", "\n".join(json.dumps(e, ensure_ascii=False) for e in svc.events))
            with open(world.document_path(svc)) as f:
                sealed = f.read()
            doc = json.loads(Envelope.from_settings(settings).open(sealed))
            show(f"the sealed document ({len(sealed)} characters) opened: outbounds and final route",
                 json.dumps({"outbounds": doc["outbounds"], "final": doc["route"]["final"]}, ensure_ascii=False))
            show("in the application namespace", world.ip("addr", "show", TUN) + world.ip("route", "show"))
            page = world.fetch(url(f"www.{ZONE}"))
            show(f"curl {url(f'www.{ZONE}')} from the application namespace",
                 page.stdout.decode(errors="replace") + page.stderr.decode(errors="replace"))
            show("the web server saw", world.web_log_text())
            show("traffic", json.dumps(svc.call("traffic")["result"]))
            world.reset_calls()
            since = len(svc.events)
            show("disconnect", json.dumps(svc.call("disconnect", timeout=15)))
            svc.wait_events(since + 1, timeout=10)
            show("its events", "\n".join(json.dumps(e, ensure_ascii=False) for e in svc.events[since:]))
            world.wait_for(lambda: not world.engine_pids(svc), 5)
            show("what the engine asked of the system's DNS programs on its way out", "\n".join(world.calls()))
            svc.send({"id": 99, "method": "shutdown"})
            code, _ = svc.wait_exit(timeout=10)
            show("the service's log", "\n".join(svc.log_bodies()))
            show(f"the service ended with {code}; left behind in the application namespace",
                 (world.ip("link", "show", TUN) or f"no {TUN}\n") + world.ip("route", "show") +
                 f"engine processes: {len(world.engine_pids(svc))}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
