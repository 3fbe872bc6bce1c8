#!/usr/bin/python3
"""kuvo-connect as a program: one client per login, the show marker, the rights
warning, the missing display, what its service inherits, and the screen-based UI
scale under Xvfb.

Each test lays out a folder of its own: a copy of the program beside the Python
stand-in for kuvocore (the program starts the kuvocore beside itself), a home, a
runtime folder and the log. The stand-in records its environment and descriptors, so
the tests read what the client handed its service.

Usage: program_test.py KUVO_CONNECT FAKE_KUVOCORE
"""
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = FAKE_CORE = None
LIMIT = 20  # seconds any wait may take before the test fails
NOBODY = 65534
WARNING = "нет CAP_NET_ADMIN и не root — туннель не поднимется."


def wait_for(predicate, limit=LIMIT, step=0.02):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


class Place:
    """A client's folder: the program, its stand-in service, home, runtime, log."""

    def __init__(self, owner=None, service=None):
        self.root = tempfile.mkdtemp(prefix="kuvo-program-", dir=os.path.dirname(PROGRAM))
        os.chmod(self.root, 0o755)
        self.program = os.path.join(self.root, "kuvo-connect")
        os.link(PROGRAM, self.program)
        self.service = os.path.join(self.root, "kuvocore")
        shutil.copy(service or FAKE_CORE, self.service)
        os.chmod(self.service, 0o755)
        self.home = self.folder("home", owner)
        self.runtime = self.folder("run", owner)
        self.record = self.folder("record", owner)
        self.logs = self.folder("logs", owner)
        self.log = os.path.join(self.logs, "kuvo.log")
        self.processes = []

    def folder(self, name, owner):
        path = os.path.join(self.root, name)
        os.mkdir(path, 0o700)
        if owner is not None:
            os.chown(path, owner, owner)
        return path

    def env(self, **changes):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KUVO_NO_ELEVATE", "KUVO_TEST_INSTANCE",
                            "KUVO_UI_SCALE", "XDG_SESSION_TYPE", "TMPDIR")}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, KUVO_LOG=self.log,
                   FAKE_CORE_RECORD=self.record, FAKE_CORE_MODE="", QT_QPA_PLATFORM="offscreen",
                   QT_QUICK_BACKEND="software")
        for key, value in changes.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def start(self, env, prefix=()):
        process = subprocess.Popen(list(prefix) + [self.program], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(process)
        return process

    def services(self):
        """The stand-in services' recorded environments, by pid, once complete."""
        found = {}
        for name in os.listdir(self.record):
            if name.endswith(".env"):
                try:
                    with open(os.path.join(self.record, name), encoding="utf-8",
                              errors="surrogateescape") as f:
                        found[int(name[:-4])] = json.load(f)
                except ValueError:
                    pass
        return found

    def first_service(self):
        found = wait_for(self.services)
        if not found:
            raise AssertionError("the client started no service")
        return min(found.items())

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            try:
                process.communicate(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
        for name in os.listdir(self.record):
            if name.endswith(".env"):
                try:
                    os.kill(int(name[:-4]), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        shutil.rmtree(self.root, ignore_errors=True)


class SingleInstance(unittest.TestCase):
    def setUp(self):
        self.place = Place()
        self.addCleanup(self.place.close)

    def test_second_client_shows_the_first_and_ends(self):
        place = self.place
        first = place.start(place.env())
        place.first_service()
        marker = os.path.join(place.runtime, "kuvo-connect.show")
        second = place.start(place.env())
        self.assertEqual(second.wait(timeout=LIMIT), 0)
        self.assertIsNone(first.poll())
        # The first client's watcher takes the marker away.
        self.assertTrue(wait_for(lambda: not os.path.exists(marker)))
        self.assertIsNone(first.poll())

    def test_marker_holds_one_when_the_lock_is_held(self):
        place = self.place
        lock = os.path.join(place.runtime, "kuvo-connect.lock")
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        second = place.start(place.env())
        self.assertEqual(second.wait(timeout=LIMIT), 0)
        with open(os.path.join(place.runtime, "kuvo-connect.show"), "rb") as f:
            self.assertEqual(f.read(), b"1")
        self.assertEqual(place.services(), {})

    def test_stale_marker_is_removed_at_start(self):
        place = self.place
        marker = os.path.join(place.runtime, "kuvo-connect.show")
        with open(marker, "w") as f:
            f.write("1")
        place.start(place.env())
        place.first_service()
        self.assertFalse(os.path.exists(marker))

    def test_tmpdir_when_no_runtime_folder(self):
        place = self.place
        place.start(place.env(XDG_RUNTIME_DIR=None, TMPDIR=place.home))
        place.first_service()
        self.assertTrue(os.path.exists(os.path.join(place.home, "kuvo-connect.lock")))
        self.assertEqual(os.stat(os.path.join(place.home, "kuvo-connect.lock")).st_mode & 0o777, 0o600)

    def test_lock_file_of_another_user_is_ignored(self):
        place = self.place
        lock = os.path.join(place.runtime, "kuvo-connect.lock")
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o666)
        self.addCleanup(os.close, fd)
        os.fchown(fd, NOBODY, NOBODY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        client = place.start(place.env())
        place.first_service()
        self.assertIsNone(client.poll())

    def test_service_inherits_neither_lock_nor_log(self):
        place = self.place
        place.start(place.env(FAKE_CORE_MODE="fd_list"))
        pid, _ = place.first_service()
        fds_file = os.path.join(place.record, f"{pid}.fds")
        self.assertTrue(wait_for(lambda: os.path.exists(fds_file)))
        with open(fds_file) as f:
            targets = json.load(f).values()
        self.assertFalse([t for t in targets if "kuvo-connect.lock" in t or t.endswith("kuvo.log")], targets)
        self.assertIn("──── запуск Kuvo Connect 2.83.0 ────", place.log_text())

    def test_resume_argument_reaches_the_first_service(self):
        place = self.place
        env = place.env()
        process = subprocess.Popen([place.program, "--other", "--resume-connect"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        place.processes.append(process)
        _, service_env = place.first_service()
        self.assertEqual(service_env.get("KUVO_RESUME_CONNECT"), "1")


class FirstRun(unittest.TestCase):
    def test_device_id_without_urandom(self):
        """/dev/urandom bound to /dev/null in a mount namespace of its own: the id
        comes from the time and is still a version-4 id."""
        place = Place()
        self.addCleanup(place.close)
        script = f"mount --bind /dev/null /dev/urandom && exec '{place.program}'"
        place.start(place.env(), ["unshare", "-m", "--propagation", "private", "sh", "-c", script])
        place.first_service()
        with open(os.path.join(place.home, ".config", "Kuvo Connect", "account.json")) as f:
            account = json.load(f)
        self.assertEqual(sorted(account), ["billing_country", "code", "device_id", "language"])
        self.assertRegex(account["device_id"], r"^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{12}lin$")


class TrayHost(unittest.TestCase):
    """The tray host is asked of gdbus under both watcher names; a missing gdbus counts
    as a host. A stand-in gdbus on PATH answers for the names it is given."""

    NO_HOST = ["в сеансе некому показать значок (нет StatusNotifierWatcher)",
               "значок в области уведомлений создать не удалось"]

    def lines_for(self, owned):
        place = Place()
        self.addCleanup(place.close)
        bin_dir = os.path.join(place.root, "bin")
        os.mkdir(bin_dir)
        if owned is not None:
            with open(os.path.join(bin_dir, "gdbus"), "w") as f:
                f.write("#!/bin/sh\n" + "".join(
                    f'[ "${{9}}" = "{name}" ] && {{ echo "(true,)"; exit 0; }}\n' for name in owned)
                        + 'echo "(false,)"\n')
            os.chmod(os.path.join(bin_dir, "gdbus"), 0o755)
        place.start(place.env(PATH=bin_dir))
        place.first_service()
        log = place.log_text()
        return [line for line in self.NO_HOST if line in log]

    def test_hosts(self):
        for owned, lines in ((None, []), ([], self.NO_HOST), (["org.kde.StatusNotifierWatcher"], []),
                             (["org.freedesktop.StatusNotifierWatcher"], [])):
            with self.subTest(owned=owned):
                self.assertEqual(self.lines_for(owned), lines)


class NoDisplay(unittest.TestCase):
    def test_error_and_status_one(self):
        place = Place()
        self.addCleanup(place.close)
        client = place.start(place.env(QT_QPA_PLATFORM=None))
        _, err = client.communicate(timeout=LIMIT)
        self.assertEqual(client.returncode, 1)
        self.assertTrue(err.decode().startswith("Error: "), err)
        self.assertEqual(err.decode().count("\n"), 1, err)


class RightsWarning(unittest.TestCase):
    """One warning line for a plain user; none for root, with KUVO_NO_ELEVATE, or when
    the service holds CAP_NET_ADMIN among its file capabilities."""

    def run_client(self, as_nobody, service_caps=None, **changes):
        place = Place(owner=NOBODY if as_nobody else None)
        self.addCleanup(place.close)
        if service_caps:
            if subprocess.run(["setcap", service_caps, place.service],
                              stderr=subprocess.DEVNULL).returncode != 0:
                self.skipTest("this file system keeps no file capabilities")
        prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if as_nobody else []
        place.start(place.env(**changes), prefix)
        place.first_service()
        return place.log_text().count(WARNING)

    def test_plain_user_is_warned_once(self):
        self.assertEqual(self.run_client(True), 1)

    def test_root_is_not_warned(self):
        self.assertEqual(self.run_client(False), 0)

    def test_no_elevate_is_not_warned(self):
        self.assertEqual(self.run_client(True, KUVO_NO_ELEVATE="1"), 0)

    def test_service_with_net_admin_is_enough(self):
        self.assertEqual(self.run_client(True, service_caps="cap_net_admin,cap_net_raw+ep"), 0)


class Xvfb:
    """An X server of our own on a free display number."""

    def __init__(self, width, height):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
             "-screen", "0", f"{width}x{height}x24"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            self.close()
            raise unittest.SkipTest("Xvfb did not start")
        self.display = ":" + number

    def xprop(self, *args):
        subprocess.run(["xprop", "-display", self.display, "-root"] + list(args), check=True,
                       stderr=subprocess.DEVNULL)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=LIMIT)


class ScaleOnScreen(unittest.TestCase):
    """KUVO_UI_SCALE as the service inherits it: from the work area, else the screen."""

    @classmethod
    def setUpClass(cls):
        cls.x = Xvfb(4000, 2400)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()

    def scale_seen(self, **changes):
        place = Place()
        self.addCleanup(place.close)
        env = place.env(DISPLAY=self.x.display, QT_QPA_PLATFORM="xcb", **changes)
        place.start(env)
        _, service_env = place.first_service()
        return service_env.get("KUVO_UI_SCALE")

    def test_work_area_gives_the_scale(self):
        for (w, h), text in [((1920, 1080), "1.1055119"), ((3840, 2160), "2.2110238"),
                             ((800, 600), "0.61417323"), ((640, 480), "0.6")]:
            with self.subTest(area=(w, h)):
                self.x.xprop("-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", f"0,0,{w},{h}")
                self.assertEqual(self.scale_seen(), text)

    def test_screen_size_without_a_work_area(self):
        self.x.xprop("-remove", "_NET_WORKAREA")
        self.assertEqual(self.scale_seen(), "2.456693")  # min(0.91 * 4000 / 646, 0.91 * 2400 / 889)

    def window_size(self):
        """The client window's size on the X server, once it is mapped."""
        def find():
            tree = subprocess.run(["xwininfo", "-display", self.x.display, "-root", "-tree"],
                                  capture_output=True, text=True).stdout
            for line in tree.splitlines():
                if '"Kuvo Connect"' in line:
                    size = line.split(")")[-1].split()[0].split("+")[0]
                    if size != "1x1":
                        return size
            return None
        return wait_for(find)

    def test_user_value_stays_and_only_a_number_above_zero_is_used(self):
        """The window is the 646 x 889 surface times the scale in use."""
        self.x.xprop("-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0,0,1920,1080")
        for value, size in (("2", "1292x1778"), ("0", "714x983"), ("-1", "714x983"), ("abc", "714x983")):
            with self.subTest(value=value):
                place = Place()
                try:
                    place.start(place.env(DISPLAY=self.x.display, QT_QPA_PLATFORM="xcb", KUVO_UI_SCALE=value))
                    _, service_env = place.first_service()
                    self.assertEqual(service_env.get("KUVO_UI_SCALE"), value)
                    self.assertEqual(self.window_size(), size)
                finally:
                    place.close()

    def test_no_x_server_gives_one(self):
        place = Place()
        self.addCleanup(place.close)
        place.start(place.env())
        _, service_env = place.first_service()
        self.assertEqual(service_env.get("KUVO_UI_SCALE"), "1")


def window_geometry(display):
    """The client window's size and place on the X server ("WxH+X+Y"), once it is mapped."""
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"],
                          capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if '"Kuvo Connect"' in line:
            geometry = line.split(")")[-1].split()[0]
            if not geometry.startswith("1x1"):
                return geometry
    return None


class WindowOnScreen(unittest.TestCase):
    """The window fitted to the work area and centred in it, following its changes."""

    def setUp(self):
        self.x = Xvfb(1920, 1080)
        self.addCleanup(self.x.close)

    def start(self, **changes):
        place = Place()
        self.addCleanup(place.close)
        process = place.start(place.env(DISPLAY=self.x.display, QT_QPA_PLATFORM="xcb", **changes))
        return place, process

    def test_work_area_then_screen_and_a_changed_area(self):
        self.x.xprop("-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0,40,1920,1040")
        self.start()
        self.assertEqual(wait_for(lambda: window_geometry(self.x.display) == "688x946+616+87" or None), True,
                         window_geometry(self.x.display))
        # A changed work area is followed by the screen watch (every 2 s).
        self.x.xprop("-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0,0,1280,1000")
        self.assertEqual(wait_for(lambda: window_geometry(self.x.display) == "661x910+309+45" or None), True,
                         window_geometry(self.x.display))

    def test_screen_without_a_work_area(self):
        self.x.xprop("-remove", "_NET_WORKAREA")
        self.start()
        self.assertEqual(wait_for(lambda: window_geometry(self.x.display) == "714x983+603+48" or None), True,
                         window_geometry(self.x.display))

    def test_stretch_test_logs_its_steps_and_ends(self):
        place, process = self.start(KUVO_STRESS_RESIZE="3")
        process.communicate(timeout=LIMIT)
        self.assertEqual(process.returncode, 0)
        self.assertRegex(place.log_text(), r"\[kuvo\] проверка растягивания: [1-9][0-9]* шагов, без сбоев")


if __name__ == "__main__":
    PROGRAM, FAKE_CORE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    del sys.argv[1:3]
    if os.geteuid() != 0:
        if os.environ.get("KUVO_REQUIRE_ROOT") == "1":
            sys.exit("program_test: needs root (setpriv, chown)")
        print("program_test: skipped, needs root")
        sys.exit(0)
    unittest.main()
