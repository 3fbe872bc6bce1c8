#!/usr/bin/python3
"""The configuration generator against the engine's own intake.

Writes real rule-set files (the independent SRS writer) into a temporary data folder,
has the service-side tool write its matrix of sealed documents there, opens every
document with the independent envelope opener (sealed, owner-only, compact with sorted
keys, beginning with the DNS section's final server), and has the engine-side tool
read each through the engine's intake and route the probe flows.

usage: cross_check.py MATRIX_TOOL INTAKE_TOOL SETTINGS_JSON
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, os.path.join(HERE, "..", "envelope"))
import kv1  # noqa: E402
import srs_writer as srs  # noqa: E402

# Site sets list one name each; address sets one range, probed at one address in it.
SITE_SETS = ["geosite-category-ru", "geosite-cn", "geosite-category-ir", "geosite-telegram",
             "geosite-category-porn", "geosite-pornhub", "geosite-xvideos"]
ADDRESS_SETS = {
    "geoip-ru": ("5.45.192.0", "5.45.192.255", "5.45.192.7"),
    "geoip-cn": ("36.110.0.0", "36.110.0.255", "36.110.0.9"),
    "geoip-kz": ("2.132.0.0", "2.132.0.255", "2.132.0.5"),
    "geoip-ua": ("31.128.0.0", "31.128.0.255", "31.128.0.3"),
}


def write_rule_sets(geo):
    os.makedirs(geo)
    probes = {}
    for stem in SITE_SETS:
        name = f"{stem}.rules.example"
        rule = srs.default_rule([srs.item(srs.DOMAIN, srs.trie_payload([srs.reversed_name(name)]))])
        with open(os.path.join(geo, stem + ".srs"), "wb") as f:
            f.write(srs.srs_file(srs.body([rule])))
        probes[stem] = {"name": name}
    for stem, (low, high, probe) in ADDRESS_SETS.items():
        rule = srs.default_rule([srs.item(srs.IP, srs.address_set([(low, high)]))])
        with open(os.path.join(geo, stem + ".srs"), "wb") as f:
            f.write(srs.srs_file(srs.body([rule])))
        probes[stem] = {"address": probe}
    return probes


def check_file(envelope, path, failures):
    with open(path, encoding="ascii") as f:
        sealed = f.read()
    if not sealed.startswith("kv1."):
        failures.append(f"{path}: not sealed")
        return
    mode = stat.S_IMODE(os.stat(path).st_mode)
    if mode != 0o600:
        failures.append(f"{path}: mode {oct(mode)}")
    text = envelope.open(sealed)
    if not text.startswith('{"dns":{"final":'):
        failures.append(f"{path}: begins {text[:30]!r}")
    again = json.dumps(json.loads(text), ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    if again != text:
        failures.append(f"{path}: not compact with sorted keys")


def main():
    matrix_tool, intake_tool, settings = sys.argv[1:4]
    envelope = kv1.Envelope.from_settings(settings)
    work = tempfile.mkdtemp(prefix="kuvo-generator-cross-")
    try:
        data, bare = os.path.join(work, "data"), os.path.join(work, "bare")
        os.makedirs(bare)
        probes = write_rule_sets(os.path.join(data, "geo"))
        with open(os.path.join(data, "rule_sets.json"), "w") as f:
            json.dump(probes, f)

        written = subprocess.run([matrix_tool, data, bare], capture_output=True, text=True)
        if written.returncode != 0:
            print("matrix tool failed:", written.stderr)
            return 1
        manifest = json.loads(written.stdout)
        failures = []
        for entry in manifest:
            check_file(envelope, entry["file"], failures)
        for line in failures:
            print("FAIL:", line)
        manifest_path = os.path.join(work, "manifest.json")
        with open(manifest_path, "w") as f:
            json.dump(manifest, f)
        checked = subprocess.run([intake_tool, manifest_path], capture_output=True, text=True)
        sys.stdout.write(checked.stdout)
        sys.stderr.write(checked.stderr)
        kinds = sorted({(e["kind"], e["outcome"]) for e in manifest})
        print(f"{len(manifest)} documents; outbound kinds and outcomes: {kinds}")
        return 0 if checked.returncode == 0 and not failures else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
