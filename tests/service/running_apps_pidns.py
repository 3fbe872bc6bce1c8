"""The application scans of a real service, in a PID namespace of the test's own (needs
root), so that the whole list is known: copies of the Python interpreter that map, or do
not map, a file named like the GTK 3 library; crafted data folders; the caches.

Usage: running_apps_pidns.py KUVOCORE
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from kuvocore_driver import Service  # noqa: E402
from netns import not_root_exit_code  # noqa: E402

BINARY = None
INSIDE = "--inside"
# Maps the file named first (when given) and waits to be ended.
HOLDER = """
import mmap, sys, time
kept = []
if len(sys.argv) > 1:
    f = open(sys.argv[1], "rb")
    kept.append(mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ))
print("ready", flush=True)
time.sleep(600)
"""


class RunningApps(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kuvo-running-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.gtk = os.path.join(self.folder, "libgtk-3.so.0")
        with open(self.gtk, "wb") as f:
            f.write(b"\0" * 4096)
        self.children = []

    def tearDown(self):
        for child in self.children:
            child.kill()
            child.wait()
            child.stdout.close()

    def start(self, relative, maps_gtk=True):
        path = os.path.join(self.folder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy2(sys.executable, path)
        args = [path, "-c", HOLDER] + ([self.gtk] if maps_gtk else [])
        child = subprocess.Popen(args, stdout=subprocess.PIPE)
        self.children.append(child)
        self.assertEqual(child.stdout.readline(), b"ready\n")
        return path

    def test_only_the_graphical_program_of_its_own(self):
        viewer = self.start("bin/viewer")
        self.start("bin/terminal", maps_gtk=False)
        self.start("opt/app/lib/tool")
        self.start("bin/pipewire")
        gone = self.start("bin/replaced")
        os.unlink(gone)  # its link now ends in " (deleted)"
        data = os.path.join(self.folder, "data")
        os.mkdir(data)
        service = Service(BINARY, env={"XDG_DATA_DIRS": data, "XDG_DATA_HOME": data})
        self.addCleanup(service.close)
        apps = service.call("scan_running")["result"]["apps"]
        self.assertEqual(apps, [{"name": "viewer", "exe_path": viewer}])
        # The installed scan adds the same running program.
        self.assertEqual(service.call("scan_apps")["result"]["apps"], [{"name": "viewer", "exe_path": viewer}])

    def test_prewarm_and_the_caches(self):
        data = os.path.join(self.folder, "data")
        apps = os.path.join(data, "applications")
        os.makedirs(apps)
        icon = os.path.join(self.folder, "tool.png")
        icon_bytes = bytes(range(256)) * 3 + b"end"
        with open(icon, "wb") as f:
            f.write(icon_bytes)
        service = Service(BINARY, env={"XDG_DATA_DIRS": data, "XDG_DATA_HOME": data})
        self.addCleanup(service.close)
        client = os.path.join(service.folder, "kuvo-connect")  # beside the service: its own
        shutil.copy2("/bin/true", client)
        for name, exe in (("Tool", "/bin/sh"), ("Client", client)):
            with open(os.path.join(apps, name.lower() + ".desktop"), "w") as f:
                f.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={exe} %U\nIcon={icon}\n")
        tool = {"name": "Tool", "exe_path": "/bin/sh",
                "icon": "data:image/png;base64," + base64.b64encode(icon_bytes).decode()}

        self.assertEqual(service.call("prewarm_apps")["result"], {"ok": True})
        deadline = time.monotonic() + 10
        while not any(line.body.startswith("[apps] скан: 1 приложений за ") for line in service.log):
            self.assertLess(time.monotonic(), deadline, "no scan line")
            time.sleep(0.05)
        shutil.rmtree(apps)
        self.assertEqual(service.call("scan_apps")["result"]["apps"], [tool])  # from the cache
        self.assertEqual(service.call("release_apps_cache")["result"], {"ok": True})
        self.assertEqual(service.call("scan_apps")["result"]["apps"], [])


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit(not_root_exit_code())
    if sys.argv[1] != INSIDE:
        # Again, as the first process of a PID namespace with its own /proc.
        sys.exit(subprocess.call(["unshare", "-p", "-f", "--mount-proc", sys.executable, os.path.abspath(__file__),
                                  INSIDE, sys.argv[1]]))
    BINARY = sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
