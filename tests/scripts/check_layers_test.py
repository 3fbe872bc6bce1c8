#!/usr/bin/python3
"""scripts/check-layers against a table of includes, each in a small source of a scratch
repository: the arrows it must report (with the file, the line and the arrow), and the
allowed ones it must leave alone.

    check_layers_test.py [CHECKER]
"""
import os
import subprocess
import sys
import tempfile

CHECKER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

# (source, the header it includes, what its one line must say after "source:2: ").
FLAGGED = [
    ("core/src/rpc/a.cpp", "kuvo-common/runtime/runtime.h", "core/src → kuvo-common/runtime is not allowed"),
    ("core/src/vpn/a.h", "kuvo-common/socket/udp_socket.h", "core/src → kuvo-common/socket is not allowed"),
    ("src/app/a.cpp", "kuvo-common/runtime/clock.h", "src → kuvo-common/runtime is not allowed"),
    ("core/src/a.cpp", "kuvo-core/instance.h", "core/src → kuvo-core is not allowed"),
    ("kuvo-net/a.cpp", "kuvo-core/instance.h", "kuvo-net → kuvo-core is not allowed"),
    ("core/src/process/a.cpp", "core/src/engine_run/engine_run.h",
     "core/src/process → core/src/engine_run is against the service's inner order"),
    ("core/src/vpn/a.cpp", "core/src/engine_run/engine_process.h",
     "core/src/vpn → core/src/engine_run is against the service's inner order"),
    ("core/src/engine_run/a.cpp", "core/src/rpc/events.h",
     "core/src/engine_run → core/src/rpc is against the service's inner order"),
    ("core/src/files/a.cpp", "core/src/links/share_link.h",
     "core/src/files → core/src/links is against the service's inner order"),
    ("core/src/core_state.h", "core/src/teardown.h",
     "core/src/core_state → core/src/teardown is against the service's inner order"),
    ("core/src/newroom/a.cpp", "core/src/vpn/vpn_service.h",
     "core/src/newroom → core/src/vpn: core/src/newroom is in no row of SERVICE_ORDER"),
]

NOT_FLAGGED = [
    ("core/src/engine_run/a.cpp", "core/src/vpn/vpn_service.h"),
    ("core/src/engine_run/a.cpp", "core/src/engine_run/engine_start.h"),
    ("core/src/rpc/a.cpp", "core/src/engine_run/restriction_hook.h"),
    ("core/src/log/a.cpp", "core/src/write_all.h"),
    ("core/src/main.cpp", "core/src/background.h"),
    ("core/src/rpc/a.cpp", "kuvo-common/process/spawn.h"),
    ("kuvo-tun/a.cpp", "kuvo-common/runtime/runtime.h"),
    ("core/src/process/tests/a_test.cpp", "core/src/engine_run/engine_run.h"),
]


def main():
    failures = []
    with tempfile.TemporaryDirectory() as repo:
        subprocess.run(["git", "init", "-q", repo], check=True)
        sources = {}
        for index, (source, header, *_) in enumerate(FLAGGED + NOT_FLAGGED):
            # One source per case: the same path twice gets a number.
            path = source if source not in sources else source.replace(".", f"{index}.", 1)
            sources[path] = header
            os.makedirs(os.path.join(repo, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(repo, path), "a", encoding="utf-8") as f:
                f.write(f'#pragma once\n#include "{header}"\n')
        run = subprocess.run([sys.executable, CHECKER, repo], capture_output=True, text=True, check=False)
        lines = run.stdout.splitlines()

        paths = list(sources)
        for index, (_, header, says) in enumerate(FLAGGED):
            want = f'{paths[index]}:2: {says} (#include "{header}")'
            if want not in lines:
                failures.append(f"missing: {want}")
        if len(lines) != len(FLAGGED):
            failures.append(f"{len(lines)} lines for {len(FLAGGED)} forbidden includes: {lines}")
        if run.returncode != 1:
            failures.append(f"exit code {run.returncode} with forbidden includes, expected 1")

        for path in paths[:len(FLAGGED)]:
            os.remove(os.path.join(repo, path))
        quiet = subprocess.run([sys.executable, CHECKER, repo], capture_output=True, text=True, check=False)
        if quiet.returncode != 0 or quiet.stdout:
            failures.append(f"allowed includes: exit {quiet.returncode}, output {quiet.stdout!r}")

    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(FLAGGED) + len(NOT_FLAGGED)} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
