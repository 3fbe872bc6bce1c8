#!/usr/bin/python3
"""kuvoengine's start with a document it cannot use: one failure status line of kind
"config" and exit code 1, before anything needs root (run unprivileged when root).

usage: config_failures.py KUVOENGINE SETTINGS_JSON
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "envelope"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import kv1  # noqa: E402
from netns_run import finish  # noqa: E402

TUN = {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"]}
NO_TUN = {"inbounds": [{"type": "mixed", "tag": "m"}], "outbounds": [{"type": "direct", "tag": "direct"}]}
NO_TUN_TEXT = "в конфиге нет инбаунда туннеля с адресом"


def status_line(kind, error):
    return json.dumps({"error": error, "kind": kind, "ok": False}, ensure_ascii=False, separators=(",", ":"))


def main():
    engine, settings = os.path.abspath(sys.argv[1]), sys.argv[2]
    env_seal = kv1.Envelope.from_settings(settings)
    unprivileged = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
    failures = []

    with tempfile.TemporaryDirectory(prefix="kuvo-config-") as work:
        os.chmod(work, 0o755)

        def put(name, text):
            path = os.path.join(work, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            os.chmod(path, 0o644)
            return path

        def run(path):
            p = subprocess.run(unprivileged + [engine, path], cwd=work, stdin=subprocess.DEVNULL,
                               capture_output=True, env={**os.environ, "KUVO_LOG": "warn"}, timeout=30)
            return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

        def expect(what, path, line=None, kind="config", prefix=None):
            code, out, err = run(path)
            lines = out.splitlines()
            if code != 1 or len(lines) != 1 or not out.endswith("\n"):
                failures.append(f"{what}: exit {code}, stdout {out!r}, stderr {err!r}")
                return
            got = json.loads(lines[0])
            if line is not None and lines[0] != line:
                failures.append(f"{what}: {lines[0]} != {line}")
            if got.get("kind") != kind or got.get("ok") is not False:
                failures.append(f"{what}: {lines[0]}")
            if prefix is not None and not got.get("error", "").startswith(prefix):
                failures.append(f"{what}: {lines[0]} does not start with {prefix!r}")

        expect("missing file", "missing.json",
               status_line("config", "конфиг missing.json: No such file or directory (os error 2)"))
        expect("no tun inbound", put("no-tun.json", json.dumps(NO_TUN)), status_line("config", NO_TUN_TEXT))
        expect("tun inbound without address", put("no-address.json", json.dumps({"inbounds": [{"type": "tun"}]})),
               status_line("config", NO_TUN_TEXT))
        broken = put("broken.json", json.dumps({"inbounds": [TUN], "log": {"level": 5}}))
        expect("broken section", broken, prefix="конфиг: конфиг не разобран: ")
        # A broken section wins over a missing tunnel inbound: the typed reading comes first.
        expect("broken section without tun", put("broken-no-tun.json", json.dumps({"route": {"rules": 3}})),
               prefix="конфиг: конфиг не разобран: ")
        expect("not JSON", put("garbage.json", '{"inbounds": [}'), prefix=f"конфиг {work}/garbage.json: ")
        latin1 = os.path.join(work, "latin1.json")
        with open(latin1, "wb") as f:
            f.write(b'{"log": "\xe9"}')
        os.chmod(latin1, 0o644)
        expect("not UTF-8", latin1, prefix=f"конфиг {latin1}: ")

        hidden = os.path.join(work, "{odd}.json")
        expect("path that is not shown", hidden, status_line(
            "config", f"конфиг (это не путь: {len(hidden)} знаков, показывать не будем): "
                      "No such file or directory (os error 2)"))
        long_path = "x" * 301
        expect("path too long to show", long_path, status_line(
            "config", "конфиг (это не путь: 301 знаков, показывать не будем): File name too long (os error 36)"))

        # Sealed documents, sealed by the independent implementation.
        sealed = put("sealed.json", "\n\n  " + env_seal.seal(json.dumps(NO_TUN)) + "\n\n")
        expect("sealed with blank lines around", sealed, status_line("config", NO_TUN_TEXT))
        good = env_seal.seal(json.dumps({"inbounds": [TUN]}))
        body = kv1.decode(good[4:])
        corrupt = {
            "prefix alone": "kv1.",
            "short body": kv1.PREFIX + kv1.encode(body[:31]),
            "padding": good + "=",
            "foreign character": good[:20] + "+" + good[21:],
            "flipped tag byte": kv1.PREFIX + kv1.encode(body[:-1] + bytes([body[-1] ^ 0x10])),
        }
        for what, text in corrupt.items():
            path = put("corrupt.json", text + "\n")
            expect(f"sealed, {what}", path, status_line("config", f"конфиг {path}: конфиг повреждён"))
        # A usable sealed document gets past the typed reading (this build then says it
        # cannot create the tunnel).
        expect("sealed and usable", put("usable.json", good), kind="start")

    return finish(failures, listed=True)


if __name__ == "__main__":
    sys.exit(main())
