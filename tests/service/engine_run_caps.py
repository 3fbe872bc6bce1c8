#!/usr/bin/python3
"""The engine's network rights through the service's own start path: a copy of the
supervision driver with file capabilities, run as nobody, starts the fake engine (its
run then dies, so --restore follows). Both engine runs must hold CAP_NET_ADMIN and
CAP_NET_RAW in their effective and ambient sets; without file capabilities neither does.

usage: engine_run_caps.py DRIVER FAKE_ENGINE KV1_PY
Needs root (setcap, setpriv); skipped without it.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netns import not_root_exit_code  # noqa: E402
from netns_run import finish  # noqa: E402

NET_BITS = (1 << 12) | (1 << 13)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def engine_caps(driver, fake, kv1, with_file_caps):
    """The capabilities each engine run recorded: {"start": (eff, amb), "restore": (eff, amb)}."""
    with tempfile.TemporaryDirectory(prefix="kuvo-run-caps-") as work:
        os.chmod(work, 0o755)
        shutil.copy(driver, f"{work}/kuvocore-driver")
        shutil.copy(fake, f"{work}/kuvoengine")
        shutil.copy(kv1, f"{work}/kv1.py")
        for name in ("kuvocore-driver", "kuvoengine"):
            os.chmod(f"{work}/{name}", 0o755)
        if with_file_caps:
            subprocess.run(["setcap", "cap_net_admin,cap_net_raw+ep", f"{work}/kuvocore-driver"], check=True)
        record = f"{work}/record.jsonl"
        open(record, "w").close()
        os.chmod(record, 0o666)
        config = f"{work}/config.json"
        port = free_port()
        with open(config, "w") as f:
            json.dump({"experimental": {"stats_api": {"external_controller": f"127.0.0.1:{port}", "secret": "ab"}}}, f)
        env = {"PATH": "/usr/bin:/bin", "KUVO_FAKE_RECORD": record, "KUVO_FAKE_ENGINE": "die=0.3"}
        commands = json.dumps({"cmd": "start", "config": config, "secret": "ab", "port": port}) + "\n"
        proc = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 f"{work}/kuvocore-driver"], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        proc.stdin.write(commands)
        proc.stdin.flush()
        lines = []
        for line in proc.stdout:
            lines.append(json.loads(line))
            if lines[-1].get("state") == "disconnected":
                break
        proc.stdin.close()
        proc.wait(timeout=30)
        caps = {}
        with open(record) as f:
            for line in f:
                row = json.loads(line)
                if row["event"] in ("start", "restore"):
                    c = row["caps"]
                    caps[row["event"]] = (int(c["CapEff"], 16) & NET_BITS, int(c["CapAmb"], 16) & NET_BITS)
        return caps, lines


def main():
    if os.geteuid() != 0:
        return not_root_exit_code()
    driver, fake, kv1 = (os.path.abspath(p) for p in sys.argv[1:4])
    failures = []
    for with_file_caps, expected in ((True, (NET_BITS, NET_BITS)), (False, (0, 0))):
        caps, lines = engine_caps(driver, fake, kv1, with_file_caps)
        for run in ("start", "restore"):
            got = caps.get(run)
            if got != expected:
                failures.append(f"file caps {with_file_caps}: {run} run has {got}, expected {expected}; {lines}")
    return finish(failures, listed=True)


if __name__ == "__main__":
    sys.exit(main())
