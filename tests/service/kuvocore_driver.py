"""Drives a kuvocore program over its JSON lines, as the desktop client does.

The program is copied into a temporary folder (with any sibling programs it needs) and
run there with HOME and TZ set. Replies are collected by id, events in order, standard
error lines with the time they arrived, and the exit status with the time it took.
"""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time


class LogLine:
    def __init__(self, text, wall, mono):
        self.text = text    # the line without its line feed
        self.wall = wall    # time.time() when it arrived
        self.mono = mono    # time.monotonic() when it arrived

    @property
    def body(self):
        """The text after the "HH:MM:SS " stamp."""
        return self.text[9:]

    def __repr__(self):
        return repr(self.text)


class Service:
    def __init__(self, binary, siblings=(), env=None, tz="UTC", output_closed=False, own_netns=False,
                 parent=None, prefix="kuvocore-test-", wrap=(), prepare=None):
        """output_closed: the program's standard output is a pipe nobody reads from.
        own_netns: the program runs in a network namespace of its own with only lo up
        (needs root), so that ports it and its children take never meet another test's.
        parent, prefix: where the temporary folder is made and how its name begins.
        wrap: a command line the program is run under (a namespace, another user), the
        program's path appended; prepare: called with this object once the folder holds
        the copies, before the start (rights, file capabilities)."""
        self.folder = tempfile.mkdtemp(prefix=prefix, dir=parent)
        self.home = os.path.join(self.folder, "home")
        os.mkdir(self.home)
        self.program = os.path.join(self.folder, "kuvocore")
        shutil.copy2(binary, self.program)
        for sibling in siblings:
            shutil.copy2(sibling, os.path.join(self.folder, os.path.basename(sibling)))
        environment = {"HOME": self.home, "TZ": tz, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        environment.update(env or {})
        if prepare:
            prepare(self)
        self._cond = threading.Condition()
        self.replies = {}       # id → list of reply objects
        self.events = []        # event objects in order
        self.stdout_lines = []  # every standard output line as text
        self.log = []           # LogLine list
        self.started = time.monotonic()
        if output_closed:
            read_end, write_end = os.pipe()
            os.close(read_end)
            stdout = write_end
        else:
            stdout = subprocess.PIPE
        command = [self.program]
        if own_netns:
            # unshare and the shell exec in place: the pid stays the program's.
            command = ["unshare", "--net", "/bin/sh", "-c", 'ip link set lo up && exec "$0"', self.program]
        self.proc = subprocess.Popen(
            [*wrap, *command], stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE,
            cwd=self.folder, env=environment)
        self._readers = [threading.Thread(target=self._read_stderr, daemon=True)]
        if output_closed:
            os.close(write_end)
        else:
            self._readers.append(threading.Thread(target=self._read_stdout, daemon=True))
        for reader in self._readers:
            reader.start()

    # --- input ---

    def send(self, request):
        """Writes one request object (or array) as a JSON line."""
        self.send_raw(json.dumps(request, ensure_ascii=False).encode() + b"\n")

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()

    def call(self, method, params=None, request_id=None, timeout=10):
        """Sends a request and waits for its reply."""
        if request_id is None:
            request_id = self._next_id()
        self.send({"id": request_id, "method": method, "params": params})
        return self.reply(request_id, timeout)

    # --- output ---

    def reply(self, request_id, timeout=10):
        """The first reply with this id; AssertionError when none comes in time."""
        with self._cond:
            if not self._cond.wait_for(lambda: request_id in self.replies, timeout):
                raise AssertionError(f"no reply to id {request_id} within {timeout} s")
            return self.replies[request_id][0]

    def wait_events(self, count, timeout=10):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.events) >= count, timeout):
                raise AssertionError(f"{len(self.events)} events, {count} expected: {self.events}")
            return list(self.events)

    def wait_log(self, predicate, timeout=10):
        """The first log line whose body the predicate accepts."""
        def found():
            return next((line for line in self.log if predicate(line.body)), None)
        with self._cond:
            if not self._cond.wait_for(lambda: found() is not None, timeout):
                raise AssertionError(f"no such log line within {timeout} s: {self.log}")
            return found()

    def log_bodies(self):
        with self._cond:
            return [line.body for line in self.log]

    def wait_exit(self, timeout=10):
        """The exit status and the seconds from the start to the exit (as seen here)."""
        status = self.proc.wait(timeout)
        self.ended = time.monotonic()
        for reader in self._readers:
            reader.join(timeout)
        return status, self.ended - self.started

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is None:
                continue
            try:
                stream.close()
            except OSError:
                pass
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- readers ---

    def _next_id(self):
        with self._cond:
            self._last_id = getattr(self, "_last_id", 1000) + 1
            return self._last_id

    def _read_stdout(self):
        for raw in self.proc.stdout:
            text = raw.decode("utf-8", errors="replace").rstrip("\n")
            value = json.loads(text)
            with self._cond:
                self.stdout_lines.append(text)
                if "event" in value:
                    self.events.append(value)
                else:
                    self.replies.setdefault(value.get("id"), []).append(value)
                self._cond.notify_all()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = LogLine(raw.decode("utf-8", errors="replace").rstrip("\n"), time.time(), time.monotonic())
            with self._cond:
                self.log.append(line)
                self._cond.notify_all()
