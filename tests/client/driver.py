"""Drives kuvo-connect-driver (the client's core with the headless window) over its
JSON lines, as a test clicks through the client's logic.

The program is copied into a temporary application folder together with the chosen
siblings (kuvocore, kuvoengine or fakes under those names: kuvocore starts the engine
from its own folder, never from PATH) and run there with HOME, XDG_RUNTIME_DIR and LANG
set. Every output line is kept in order; answers are awaited by their kind.
"""

import json
import os
import shutil
import subprocess
import tempfile
import threading


class Client:
    def __init__(self, binary, siblings=None, env=None, lang="ru_RU.UTF-8", prefix="kuvo-client-test-",
                 command_prefix=None):
        """siblings: {name in the folder: path of the program to copy there};
        command_prefix: what runs the driver (["ip", "netns", "exec", NS] for a namespace)."""
        self.folder = tempfile.mkdtemp(prefix=prefix)
        self.home = os.path.join(self.folder, "home")
        self.runtime = os.path.join(self.folder, "run")
        self.app = os.path.join(self.folder, "app")
        for path in (self.home, self.runtime, self.app):
            os.mkdir(path, 0o700)
        self.program = os.path.join(self.app, "kuvo-connect-driver")
        shutil.copy2(binary, self.program)
        for name, path in (siblings or {}).items():
            shutil.copy2(path, os.path.join(self.app, name))
        environment = {"HOME": self.home, "XDG_RUNTIME_DIR": self.runtime, "LANG": lang,
                       "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        environment.update(env or {})
        self._cond = threading.Condition()
        self.lines = []   # every output object in order
        self.stderr = []  # standard error lines
        self.proc = subprocess.Popen([*(command_prefix or []), self.program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=self.folder, env=environment)
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()

    # --- input ---

    def send(self, request):
        self.proc.stdin.write(json.dumps(request, ensure_ascii=False).encode() + b"\n")
        self.proc.stdin.flush()

    def call(self, name, *args, timeout=10):
        start = len(self.lines)
        self.send({"call": name, "args": list(args)})
        return self.wait_for(lambda line: line.get("called") == name or "error" in line, timeout, start)

    def set(self, name, value, timeout=10):
        start = len(self.lines)
        self.send({"set": name, "value": value})
        return self.wait_for(lambda line: line.get("set") == name or "error" in line, timeout, start)

    def get(self, name, timeout=10):
        """The member's value; AssertionError when the driver refuses the name."""
        start = len(self.lines)
        self.send({"get": name})
        line = self.wait_for(lambda line: line.get("get") == name or "error" in line, timeout, start)
        if "error" in line:
            raise AssertionError(line["error"])
        return line["value"]

    def quit(self, timeout=10):
        self.send({"quit": True})
        return self.wait_exit(timeout)

    # --- output ---

    def wait_for(self, predicate, timeout=10, start=0):
        """The first output object from index `start` on that the predicate accepts."""
        def found():
            return next((line for line in self.lines[start:] if predicate(line)), None)
        with self._cond:
            if not self._cond.wait_for(lambda: found() is not None, timeout):
                raise AssertionError(f"no such line within {timeout} s: {self.lines[start:]}")
            return found()

    def changes(self, name):
        """The values a property took, in order."""
        with self._cond:
            return [line["value"] for line in self.lines if line.get("changed") == name]

    def wait_exit(self, timeout=10):
        status = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(timeout)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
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

    def _read_stdout(self):
        for raw in self.proc.stdout:
            value = json.loads(raw.decode("utf-8", errors="replace"))
            with self._cond:
                self.lines.append(value)
                self._cond.notify_all()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.stderr.append(raw.decode("utf-8", errors="replace").rstrip("\n"))
                self._cond.notify_all()
