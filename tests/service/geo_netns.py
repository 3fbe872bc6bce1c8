"""geo_update end to end: kuvocore in network and mount namespaces of the test's own,
where the HTTPS stand-in (tests/fixtures/https_stand_in.py) plays both account-server
origins and both mirrors on loopback, their names in a hosts file mounted over
/etc/hosts there, the test CA handed in through SSL_CERT_FILE. Payloads come from
tests/fixtures/srs_writer.py.

Usage: geo_netns.py KUVOCORE SETTINGS_JSON
Needs root (namespaces, mounts); skipped without it.
"""
import datetime
import hashlib
import json
import os
import pathlib
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
from kuvocore_driver import Service  # noqa: E402
from netns import not_root_exit_code  # noqa: E402
import srs_writer  # noqa: E402
import tls_certs  # noqa: E402

BINARY = None
SETTINGS = None
STAND_IN = os.path.join(HERE, "..", "fixtures", "https_stand_in.py")
UPDATED = "[geo] 🌍 Гео-данные обновлены: {} ({} КБ, {})"
MISMATCH = "[geo] ⚠️ {}: файл с сервера не сошёлся с манифестом"
# The stand-in first, then the service, once the stand-in listens.
START = """set -e
mount --bind "$GEO_HOSTS" /etc/hosts
ip link set lo up
/usr/bin/python3 "$GEO_STAND_IN" 127.0.0.1 443 "$GEO_CERT" "$GEO_KEY" "$GEO_SCRIPT" "$GEO_LOG" \
    </dev/null >/dev/null 2>&1 &
echo $! > "$GEO_PID"
/usr/bin/python3 -c 'import socket, time
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", 443), 0.2).close(); break
    except OSError:
        time.sleep(0.05)'
exec "$0"
"""


def payload(seed, size):
    """A compressed rule-set file of about `size` body bytes."""
    return srs_writer.srs_file(seed.encode() * (size // len(seed)))


class Geo(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="kuvo-geo-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.hosts = {}
        self.origins = [SETTINGS["geo_origin_1"], SETTINGS["geo_origin_2"]]
        self.mirrors = [SETTINGS["geo_mirror_1"], SETTINGS["geo_mirror_2"]]
        names = sorted({urllib.parse.urlsplit(u).hostname for u in self.origins + self.mirrors})
        now = datetime.datetime.utcnow()
        ca_cert, ca_key = tls_certs.make_ca("Kuvo Geo Test CA")
        self.ca, _ = tls_certs._write(self.folder, "ca", ca_cert, ca_key)
        self.cert, self.key = tls_certs._write(
            self.folder, "leaf", *tls_certs.make_leaf(ca_cert, ca_key, names, now - tls_certs.DAY,
                                                      now + tls_certs.DAY))
        (self.folder / "hosts").write_text("".join(f"127.0.0.1 {n}\n" for n in names))
        self.paths = {}
        self.log = self.folder / "requests.log"
        self.log.write_text("")
        self.write_script()

    def write_script(self):
        (self.folder / "script.json").write_text(json.dumps({"paths": self.paths}))

    def serve(self, url, bytes_or_what):
        """What a URL answers: bytes (a file beside the script) or a stand-in behaviour."""
        parts = urllib.parse.urlsplit(url)
        if isinstance(bytes_or_what, bytes):
            name = hashlib.sha256(url.encode()).hexdigest()[:16]
            (self.folder / name).write_bytes(bytes_or_what)
            bytes_or_what = f"file:{name}"
        self.paths[parts.hostname + parts.path] = bytes_or_what
        self.write_script()

    def manifest(self, origin, files):
        listed = {name: {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)} for name, data in files.items()}
        self.serve(origin + "/api/geo/manifest.json", json.dumps({"files": listed}).encode())
        for data in files.values():
            self.serve(origin + "/api/geo/h/" + hashlib.sha256(data).hexdigest(), data)

    def mirror(self, index, file, what):
        repo = SETTINGS["geo_geoip_repo"] if file.startswith("geoip-") else SETTINGS["geo_geosite_repo"]
        self.serve(self.mirrors[index].replace("{repo}", repo).replace("{file}", file), what)

    def requests(self):
        return self.log.read_text().splitlines()

    def start(self):
        env = {"SSL_CERT_FILE": str(self.ca), "GEO_HOSTS": str(self.folder / "hosts"),
               "GEO_STAND_IN": STAND_IN, "GEO_CERT": str(self.cert), "GEO_KEY": str(self.key),
               "GEO_SCRIPT": str(self.folder / "script.json"), "GEO_LOG": str(self.log),
               "GEO_PID": str(self.folder / "stand_in.pid")}
        service = Service(BINARY, env=env, wrap=["unshare", "--mount", "--net", "/bin/sh", "-c", START])
        self.addCleanup(service.close)
        self.addCleanup(self.stop_stand_in)
        self.geo = pathlib.Path(service.home) / ".config" / "Kuvo Connect" / "geo"
        return service

    def stop_stand_in(self):
        try:
            os.kill(int((self.folder / "stand_in.pid").read_text()), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def update(self, service, params=None):
        return service.call("geo_update", params, timeout=120)["result"]["updated"]

    def assert_logged(self, service, text):
        """The service writes its log line before the reply, but on standard error: the
        reply's reader may see the reply first, so the line is waited for."""
        service.wait_log(lambda body: body == text)

    def test_downloads(self):
        ru = payload("ru-addresses", 3 * 1024)
        category = payload("category", 5000)
        self.manifest(self.origins[0], {"geoip-ru.srs": ru, "geosite-category-ru.srs": category})
        service = self.start()

        # By digest, then fresh without a request.
        self.assertTrue(self.update(service))
        for name, data in (("geoip-ru.srs", ru), ("geosite-category-ru.srs", category)):
            self.assertEqual((self.geo / name).read_bytes(), data)
            self.assertEqual(stat.S_IMODE((self.geo / name).stat().st_mode), 0o644)
        self.assert_logged(service, UPDATED.format("geoip-ru.srs", len(ru) // 1024, "kuvo"))
        before = len(self.requests())
        self.assertFalse(self.update(service))
        self.assertEqual(len(self.requests()), before)

        # A server file that differs from its manifest: the mirrors, first 404, then 2.
        wrong = payload("other", 100)
        self.serve(self.origins[0] + "/api/geo/h/" + hashlib.sha256(wrong).hexdigest(), payload("third", 100))
        listed = json.loads((self.folder / self.paths[
            urllib.parse.urlsplit(self.origins[0]).hostname + "/api/geo/manifest.json"].split(":")[1]).read_text())
        listed["files"]["geoip-cn.srs"] = {"sha256": hashlib.sha256(wrong).hexdigest(), "size": len(wrong)}
        self.serve(self.origins[0] + "/api/geo/manifest.json", json.dumps(listed).encode())
        from_mirror = payload("mirror-two", 2048)
        self.mirror(1, "geoip-cn.srs", from_mirror)
        # A chunked body past 32 MiB, and a redirect to http, are refused.
        self.mirror(0, "geosite-big.srs", "chunked:34603008")
        self.mirror(0, "geosite-plain.srs", "redirect:http://127.0.0.1:443/x")
        self.assertTrue(self.update(service, {"services": ["big", "plain"], "countries": ["cn"]}))
        self.assertEqual((self.geo / "geoip-cn.srs").read_bytes(), from_mirror)
        self.assert_logged(service, MISMATCH.format("geoip-cn.srs"))
        self.assert_logged(service, UPDATED.format("geoip-cn.srs", len(from_mirror) // 1024,
                                                   SETTINGS["geo_mirror_label"]))
        for name in ("geosite-big.srs", "geosite-plain.srs"):
            self.assertFalse((self.geo / name).exists(), name)
        self.assertNotIn("/x ", "\n".join(self.requests()))

        # Two updates at once of old files: whole files, no temporary file left.
        old = time.time() - 8 * 86400
        for name in ("geoip-ru.srs", "geosite-category-ru.srs"):
            os.utime(self.geo / name, (old, old))
        fresh = payload("ru-new", 200000)
        self.manifest(self.origins[0], {"geoip-ru.srs": fresh, "geosite-category-ru.srs": category})
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.update(service))) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(results), [False, True])
        self.assertEqual((self.geo / "geoip-ru.srs").read_bytes(), fresh)
        self.assertEqual(sorted(p.name for p in self.geo.iterdir() if p.name.endswith(".tmp")), [])


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit(not_root_exit_code())
    BINARY = sys.argv[1]
    with open(sys.argv[2]) as f:
        SETTINGS = json.load(f)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
