#!/usr/bin/python3
"""The real engine on documents the generator wrote: a vless node link in each routing
mode, with and without a pinned system resolver. Each start must answer {"ok":true};
the engine's counters endpoint answers with the document's secret, a name of a local
zone goes direct through the tunnel, and the end of input undoes everything.

The namespaces, the dnsmasq and web server on the outside and the resolvectl,
resolvconf and pkill stubs are those of the engine's own tunnel test.

usage: engine_netns.py KUVOENGINE DOCUMENT_TOOL
Needs root (namespaces); skipped without it.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import tunnel_netns as tunnel  # noqa: E402
from netns_run import run_in_namespaces  # noqa: E402

LINK = ("vless://0b4a2c3e-1111-2222-3333-444455556666@node.kuvo.test:443?security=reality"
        "&pbk=AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA&sid=ab12&sni=www.example.com")
PORT = 19787
SECRET = "c0ffee" * 8


def run_mode(t, tool, mode, resolver):
    what = f"{mode}, resolver {resolver or 'none'}"
    data = f"{t.work}/data-{mode}-{resolver or 'none'}"
    written = t.h.run(t.app, [tool, LINK, mode, data, resolver, str(PORT), SECRET],
                      capture_output=True, text=True, check=False)
    if not t.check(written.returncode == 0, f"{what}: document not written: {written.stderr}"):
        return
    engine = t.start(f"{data}/vpn_config.json")
    first = engine.line(timeout=30)
    if not t.check(first == '{"ok":true}', f"{what}: first line {first!r}; log:\n{engine.log()}"):
        engine.close()
        return
    routes = t.ip("route", "show")
    t.check(f"{tunnel.NODE} via {tunnel.OUT}" in routes, f"{what}: node route: {routes}")

    counters = t.h.run(t.app, ["curl", "-sS", "--max-time", "5", "-H", f"Authorization: Bearer {SECRET}",
                               f"http://127.0.0.1:{PORT}/connections"], capture_output=True, text=True, check=False)
    t.check(counters.returncode == 0 and '"uploadTotal"' in counters.stdout,
            f"{what}: counters: {counters.returncode} {counters.stdout} {counters.stderr}")
    # Local zones go direct in both modes, their names through the local resolver.
    got = t.curl()
    t.check(got.returncode == 0 and got.stdout == "kuvo page\n",
            f"{what}: curl: {got.returncode} {got.stderr}; log:\n{engine.log()}")

    t.reset_calls()
    code = engine.close()
    t.check(code == 0, f"{what}: exit code {code} after end of input")
    t.expect_clean(what)


def main():
    engine, tool = (os.path.abspath(p) for p in sys.argv[1:3])

    def run(t):
        for mode in ("everywhere", "selected"):
            for resolver in ("", tunnel.OUT):
                run_mode(t, tool, mode, resolver)

    return run_in_namespaces("kuvo-generated-", lambda h, work: tunnel.Test(h, work, engine), run)


if __name__ == "__main__":
    sys.exit(main())
