#!/usr/bin/python3
"""A stand-in for kuvoengine that the service's tests install as `kuvoengine` beside the
program under test. It speaks the engine's side of the contract and is no more lenient
than the engine: exactly one argument in tunnel mode, the document plain or in a kv1.
envelope, status lines compact with sorted keys, the command lines of standard input as
the engine reads them, the counters endpoint with its byte-exact bearer check and its
64-target cap, and the orderly stop at the end of standard input.

Behaviour, from KUVO_FAKE_ENGINE (flags separated by ","):
  ok               the default: start, serve, stop at the end of input
  first-line       write KUVO_FAKE_FIRST_LINE (verbatim, may hold several lines) instead
                   of the start report; carry on when its last line reports ok true,
                   else end with exit code 1 as the engine does after a failed start
  silent           write nothing and never read input (a hung bring-up)
  slow=N           wait N seconds before the start report (a slow bring-up)
  mute-reload      take reload commands (recorded) but never answer them
  die=N            after a successful start, die by SIGKILL N seconds later
  restriction=N    after the start report, write a restriction line with code N (as given)
  no-stopped       at the end of input end without the stopped line
  ignore-eof       at the end of input keep running
  three-values     /ping answers one value more than it was asked for

Other settings:
  KUVO_FAKE_RECORD    a JSON-lines file that every run appends to: its start (argv,
                      environment, CapEff and CapAmb), each standard-input line, each
                      reload, each endpoint request, the stop, and --restore runs
  KUVO_FAKE_SETTINGS  the build's settings.json, for opening sealed documents
  KUVO_FAKE_TOTALS    what /connections answers: "UP,DOWN" for constant totals (default
                      "0,0"); "growing" for totals that grow by 1000 bytes each way with
                      every request; "zero-until=N" for 0 until N seconds after the run's
                      start, then growing; "fail" for a 500 answer
  KUVO_FAKE_RESTORE_HOLD  a path: --restore stays until that file exists (a slow clean-up),
                      then records its end ("restore-end")

A successful /ping probe of host:port gives 10 plus the target's position; a target the
engine could not read (no port, a port that is not a plain decimal up to 65535) gives -1.
"""
import json
import os
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
for lib in (HERE, os.path.join(HERE, "..", "envelope")):
    if os.path.exists(os.path.join(lib, "kv1.py")):
        sys.path.insert(0, lib)
        break
import kv1  # noqa: E402

HEAD_LIMIT = 8192
PING_CAP = 64
LINGER_LIMIT = 600
STDOUT_LOCK = threading.Lock()
RECORD_LOCK = threading.Lock()


class ConfigError(Exception):
    pass


KNOWN_FLAGS = {"ok", "first-line", "silent", "slow", "mute-reload", "die", "restriction", "no-stopped",
               "ignore-eof", "three-values"}


def flags():
    """The behaviour flags; a misspelt one stops the run, so a test cannot quietly get "ok"."""
    out = {}
    for item in os.environ.get("KUVO_FAKE_ENGINE", "ok").split(","):
        name, _, value = item.strip().partition("=")
        if name not in KNOWN_FLAGS:
            sys.stderr.write(f"fake engine: unknown behaviour {item!r}\n")
            sys.exit(3)
        out[name] = value
    return out


def record(event, **fields):
    path = os.environ.get("KUVO_FAKE_RECORD")
    if not path:
        return
    line = json.dumps({"event": event, "pid": os.getpid(), **fields}, ensure_ascii=False) + "\n"
    with RECORD_LOCK:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
        try:
            # A path that is not UTF-8 (held in lone surrogates) is recorded with "?".
            os.write(fd, line.encode("utf-8", "replace"))
        finally:
            os.close(fd)


def stdio():
    return [os.readlink(f"/proc/self/fd/{n}") if os.path.exists(f"/proc/self/fd/{n}") else None for n in range(3)]


def capabilities():
    caps = {}
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("CapEff", "CapAmb", "CapPrm", "CapInh"):
                caps[name] = value.strip()
    return caps


def status(**members):
    line = json.dumps(members, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    write_stdout(line + "\n")


def write_stdout(text):
    with STDOUT_LOCK:
        try:
            sys.stdout.write(text)
            sys.stdout.flush()
        except OSError:
            pass


def log(message, marker="  "):
    """One log line as the engine writes it: a two-character level marker, a blank, the text."""
    try:
        sys.stderr.write(marker + " " + message + "\n")
        sys.stderr.flush()
    except OSError:
        pass


def reject_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ValueError(f"duplicate field `{key}`")
        seen[key] = value
    return seen


def open_document(path):
    """The counters endpoint's address and secret from the document at `path`."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise ConfigError(f"конфиг не читается: {e.strerror}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ConfigError("конфиг не в UTF-8") from None
    if text.startswith(kv1.PREFIX):
        settings = os.environ.get("KUVO_FAKE_SETTINGS")
        if not settings:
            raise ConfigError(kv1.CORRUPT)
        try:
            text = kv1.Envelope.from_settings(settings).open(text.strip())
        except kv1.Corrupt:
            raise ConfigError(kv1.CORRUPT) from None
    try:
        doc = json.loads(text, object_pairs_hook=reject_duplicates)
    except ValueError as e:
        raise ConfigError(f"конфиг не разобрался: {e}") from None
    if not isinstance(doc, dict):
        raise ConfigError("конфиг не разобрался: не объект")
    stats = (doc.get("experimental") or {}).get("stats_api") or {}
    address = stats.get("external_controller") or ""
    secret = stats.get("secret") or ""
    if not isinstance(address, str) or not isinstance(secret, str):
        raise ConfigError("конфиг не разобрался: stats_api")
    return address, secret


class Endpoint:
    """The counters endpoint of one run; a reload replaces it."""

    def __init__(self, address, secret, extra_value):
        host, _, port = address.rpartition(":")
        self.secret = secret
        self.extra_value = extra_value
        self.totals = Totals(os.environ.get("KUVO_FAKE_TOTALS", "0,0"))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, int(port)))
        self.sock.listen(128)
        threading.Thread(target=self.serve, daemon=True).start()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.settimeout(5)
            head = b""
            try:
                while b"\r\n\r\n" not in head and len(head) <= HEAD_LIMIT:
                    chunk = conn.recv(1024)
                    if not chunk:
                        return
                    head += chunk
            except OSError:
                return
            code, body = self.respond(head.decode("utf-8", "replace"))
            data = body.encode("utf-8")
            conn.sendall(f"HTTP/1.1 {code}\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n"
                         f"Connection: close\r\n\r\n".encode("ascii") + data)

    def authorized(self, text):
        if not self.secret:
            return True
        expected = "Bearer " + self.secret
        for line in text.split("\n"):
            line = line.removesuffix("\r")
            name, colon, value = line.partition(":")
            if colon and len(name) == 13 and name.lower() == "authorization" and value.strip() == expected:
                return True
        return False

    def respond(self, text):
        words = text.split()
        auth = [line.partition(":")[2].strip() for line in text.split("\r\n")
                if line.partition(":")[0].lower() == "authorization"]
        record("request", target=words[1] if len(words) > 1 else None, authorization=auth)
        if not self.authorized(text):
            return "401 Unauthorized", "{}"
        if len(words) < 2:
            return "400 Bad Request", "{}"
        path, _, query = words[1].partition("?")
        if path == "/connections":
            totals = self.totals.next()
            if totals is None:
                return "500 Internal Server Error", "{}"
            up, down = totals
            return "200 OK", f'{{"uploadTotal":{up},"downloadTotal":{down},"connections":[],"memory":0}}'
        if path == "/ping":
            items = next((p[2:] for p in query.split("&") if p.startswith("t=")), "")
            targets = [t for t in items.split(",") if t][:PING_CAP]
            values = [probe(t, i) for i, t in enumerate(targets)]
            if self.extra_value:
                values.append(1)
            return "200 OK", "[" + ",".join(str(v) for v in values) + "]"
        return "404 Not Found", "{}"


class Totals:
    """The totals /connections answers, by KUVO_FAKE_TOTALS; None for a failing endpoint.
    Time counts from the run's start (a reload keeps it)."""

    STEP = 1000
    STARTED = time.monotonic()

    def __init__(self, mode):
        self.lock = threading.Lock()
        self.sent = 0
        self.mode, _, value = mode.partition("=")
        if self.mode == "zero-until":
            self.zero_until = float(value)
        elif self.mode not in ("growing", "fail"):
            up, _, down = mode.partition(",")
            self.constant = (int(up), int(down))
            self.mode = "constant"

    def next(self):
        if self.mode == "fail":
            return None
        if self.mode == "constant":
            return self.constant
        if self.mode == "zero-until" and time.monotonic() - self.STARTED < self.zero_until:
            return (0, 0)
        with self.lock:
            self.sent += self.STEP
            return (self.sent, self.sent)


def probe(target, index):
    host, colon, port = target.rpartition(":")
    if not colon or not host or not port.isdigit() or not port.isascii() or int(port) > 65535:
        return -1
    return 10 + index


def read_command(line):
    """The reload path of a command line, or the text of its failure line."""
    line = line.lstrip("\ufeff").strip()
    if not line:
        return None, None
    try:
        value = json.loads(line, object_pairs_hook=reject_duplicates)
    except ValueError as e:
        return None, f"строка не разобралась: {e}"
    if isinstance(value, list) and len(value) <= 2:
        value = dict(zip(("cmd", "config"), value))
    elif not isinstance(value, dict):
        return None, "строка не разобралась: ожидался объект"
    cmd, config = value.get("cmd", ""), value.get("config", "")
    if not isinstance(cmd, str) or not isinstance(config, str):
        return None, "строка не разобралась: ожидался текст"
    if cmd != "reload":
        return None, f"непонятная просьба: {cmd}"
    return config, None


def restore(args):
    record("restore", argv=sys.argv, env=dict(os.environ), caps=capabilities(), stdio=stdio())
    hold = os.environ.get("KUVO_FAKE_RESTORE_HOLD")
    if hold:
        deadline = time.monotonic() + LINGER_LIMIT
        while not os.path.exists(hold) and time.monotonic() < deadline:
            time.sleep(0.01)
        record("restore-end")
    log(f"имена возвращены системе ({args[0] if args else 'kuvotun'})")
    return 0


def linger():
    """Stays until killed; after LINGER_LIMIT it ends anyway, so that a run whose test died
    first does not stay behind for ever."""
    time.sleep(LINGER_LIMIT)
    os._exit(0)


def tunnel(path, behaviour):
    if "silent" in behaviour:
        linger()
    if "slow" in behaviour:
        time.sleep(float(behaviour["slow"]))
    try:
        address, secret = open_document(path)
        endpoint = Endpoint(address, secret, "three-values" in behaviour) if address else None
    except (ConfigError, OSError, ValueError) as e:
        status(error=str(e), kind="config", ok=False)
        return 1
    if "first-line" in behaviour:
        given = os.environ.get("KUVO_FAKE_FIRST_LINE", "")
        write_stdout(given if given.endswith("\n") else given + "\n")
        last = [line for line in given.split("\n") if line.strip()][-1:] or [""]
        try:
            carries_on = json.loads(last[0]).get("ok") is True
        except (ValueError, AttributeError):
            carries_on = False
        if not carries_on:
            return 1
    else:
        status(ok=True)
    log("туннель поднят")
    if "restriction" in behaviour:
        write_stdout(f'{{"code":{behaviour["restriction"]},"kind":"restriction","ok":true}}\n')
    if "die" in behaviour:
        def die():
            time.sleep(float(behaviour["die"]))
            record("died")
            os.kill(os.getpid(), signal.SIGKILL)
        threading.Thread(target=die, daemon=True).start()

    for raw in sys.stdin.buffer:
        line = raw.decode("utf-8", "replace").rstrip("\n").removesuffix("\r")
        record("stdin", line=line)
        config, failure = read_command(line)
        if failure is not None:
            log(failure, marker=" !")
            status(error=failure, kind="protocol", ok=False)
        elif config is not None:
            record("reload", config=config)
            if "mute-reload" in behaviour:
                continue
            try:
                address, secret = open_document(config)
            except ConfigError as e:
                status(error=str(e), kind="config", ok=False)
                continue
            if endpoint:
                endpoint.close()
            endpoint = Endpoint(address, secret, "three-values" in behaviour) if address else None
            status(ok=True)
    record("eof")
    if "ignore-eof" in behaviour:
        linger()
    if endpoint:
        endpoint.close()
    log("туннель остановлен")
    if "no-stopped" not in behaviour:
        status(kind="stopped", ok=True)
    record("stopped")
    return 0


def main():
    args = sys.argv[1:]
    if args and args[0] == "--restore":
        return restore(args[1:])
    record("start", argv=sys.argv, env=dict(os.environ), caps=capabilities(), stdio=stdio())
    if not args:
        status(error="не задан путь к конфигу", kind="config", ok=False)
        return 2
    if len(args) > 1:
        # The engine ignores further arguments; the service must not pass any.
        status(error=f"лишние аргументы: {args[1:]}", kind="config", ok=False)
        return 2
    return tunnel(args[0], flags())


if __name__ == "__main__":
    sys.exit(main())
