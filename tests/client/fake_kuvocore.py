#!/usr/bin/python3
"""A stand-in for kuvocore that the client's tests start in its place.

It answers the requests the client sends the way the real service does when no tunnel
runs (the shared table of the link test keeps the two in step) and records what it saw,
so tests can look at the environment and the lines it was given.

Environment:
  FAKE_CORE_RECORD  a folder: <pid>.env (JSON of the environment) is written at start,
                    and every input line is appended to <pid>.stdin as it arrives.
  FAKE_CORE_MODE    words separated by commas:
                      die              exit with status 3 right after starting
                      ignore_shutdown  stay alive after the shutdown line
                      garbage          write two lines that are not JSON first
                      non_utf8         write a line that is not UTF-8 first (ends the reader)
                      stderr           write two lines to standard error first
                      silent           never reply (requests stay pending)
                      fd_list          record /proc/self/fd targets in <pid>.fds
                      tunnel           a connect succeeds: the "connected" event, then
                                       {"ok":true}; traffic answers the totals of
                                       FAKE_CORE_TRAFFIC (a JSON file {"up":…,"down":…})
  FAKE_CORE_SCANS   a JSON file {"scan_apps": [answer, ...], "scan_running": [answer, ...]}:
                    each scan is answered with the next answer of its list, the last one
                    again once the list is used up (without the file: {"apps": []}).
"""
import json
import os
import sys

UNKNOWN_METHOD = "неизвестный метод: {}"


def write(obj):
    sys.stdout.buffer.write(json.dumps(obj, ensure_ascii=False, sort_keys=True,
                                       separators=(",", ":")).encode() + b"\n")
    sys.stdout.buffer.flush()


def reply(request_id, result=None, error=None):
    line = {"id": request_id}
    if error is not None:
        line["error"] = error
    elif result is not None:
        line["result"] = result
    write(line)


def tunnel_answer(request):
    """The answers of a service whose tunnel comes up; False for the other methods."""
    method, request_id = request.get("method"), request.get("id", 0)
    if method == "connect":
        write({"event": "state", "msg": "", "state": "connected"})
        reply(request_id, {"foreign_proxy": "", "ok": True})
        return True
    if method == "traffic":
        totals = {"down": 0, "up": 0}
        try:
            with open(os.environ.get("FAKE_CORE_TRAFFIC", ""), encoding="utf-8") as f:
                totals.update(json.load(f))
        except (OSError, ValueError):
            pass
        reply(request_id, {"down": totals["down"], "ok": True, "up": totals["up"]})
        return True
    return False
SCRIPTED = {}


def scan_answer(method):
    answers = SCRIPTED.get(method) or [{"apps": []}]
    return answers.pop(0) if len(answers) > 1 else answers[0]


def answer(request):
    method, request_id = request.get("method"), request.get("id", 0)
    if method == "ping":
        reply(request_id, {"ok": True})
    elif method == "traffic":
        reply(request_id, {"down": 0, "ok": False, "up": 0})
    elif method == "connect":
        params = request.get("params")
        if not isinstance(params, dict) or not isinstance(params.get("link"), str):
            reply(request_id, {"error": "параметры подключения не разобраны", "ok": False,
                               "toast_key": "err_bad_config"})
        else:
            reply(request_id, {"error": "no tunnel here", "ok": False, "toast_key": "err_tunnel_failed"})
    elif method == "disconnect":
        write({"event": "state", "msg": "", "state": "disconnected"})
        reply(request_id, {"ok": True})
    elif method in ("prewarm_apps", "release_apps_cache"):
        reply(request_id, {"ok": True})
    elif method in ("scan_apps", "scan_running"):
        reply(request_id, scan_answer(method))
    elif method == "ping_nodes":
        targets = [t for t in (request.get("params") or {}).get("targets", []) if isinstance(t, str)]
        reply(request_id, {"ms": [-1] * len(targets)})
    elif method == "geo_update":
        reply(request_id, {"updated": False})
    else:
        reply(request_id, error=UNKNOWN_METHOD.format(method))


def main():
    modes = set(filter(None, os.environ.get("FAKE_CORE_MODE", "").split(",")))
    record = os.environ.get("FAKE_CORE_RECORD")
    if os.environ.get("FAKE_CORE_SCANS"):
        with open(os.environ["FAKE_CORE_SCANS"], encoding="utf-8") as f:
            SCRIPTED.update(json.load(f))
    base = os.path.join(record, str(os.getpid())) if record else None
    if base:
        with open(base + ".env", "w", encoding="utf-8", errors="surrogateescape") as f:
            json.dump(dict(os.environ), f)
        if "fd_list" in modes:
            fds = {}
            for name in os.listdir("/proc/self/fd"):
                try:
                    fds[name] = os.readlink("/proc/self/fd/" + name)
                except OSError:
                    pass
            with open(base + ".fds", "w") as f:
                json.dump(fds, f)
    if "die" in modes:
        sys.exit(3)
    if "stderr" in modes:
        sys.stderr.write("12:00:00 first service line  \n12:00:01 second\n")
        sys.stderr.flush()
    if "garbage" in modes:
        sys.stdout.write("this is no json\n{broken\n")
        sys.stdout.flush()
    if "non_utf8" in modes:
        sys.stdout.buffer.write(b"\xff\xfe not text\n")
        sys.stdout.buffer.flush()
    for raw in sys.stdin.buffer:
        if base:
            with open(base + ".stdin", "ab") as f:
                f.write(raw)
        try:
            request = json.loads(raw)
        except ValueError:
            continue
        if request.get("method") == "shutdown" and request.get("id") == 0:
            if "ignore_shutdown" in modes:
                continue
            reply(0, {"ok": True})
            return 0
        if "silent" in modes:
            continue
        if "tunnel" in modes and tunnel_answer(request):
            continue
        answer(request)
    if "ignore_shutdown" in modes:
        while True:
            os.pause() if hasattr(os, "pause") else None
    return 0


if __name__ == "__main__":
    sys.exit(main())
