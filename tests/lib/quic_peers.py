"""The QUIC peers of the real-UDP tests, started inside a namespace the test made
(netns.Harness): our quic-test-peer, gtlsserver (HTTP/3 on ngtcp2, nghttp3 and GnuTLS;
`/N` answers N bytes) and Caddy (HTTP/3 on an unrelated stack). Each start returns once
the peer's UDP port is bound; the harness stops what is left when it closes.

    certs = quic_peers.make_certs(work)            # tls_certs' set: certs["good"], certs["ca"]
    peer = quic_peers.start_quic_test_peer(h, ns, binary, "10.9.0.2", 4433, *certs["good"],
                                           "--app", "source", "--source-bytes", "1000")
    server = quic_peers.start_gtlsserver(h, ns, "10.9.0.2", 4434, *certs["good"])
    caddy = quic_peers.start_caddy(h, ns, "10.9.0.2", 4435, *certs["good"], work)  # root=DIR serves DIR's files
    quic_peers.stop(peer)                            # the exit code; raises if it will not end

Certificates are tls_certs' "good" set (localhost and 127.0.0.1, signed by its CA).
"""

import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import tls_certs  # noqa: E402

GTLSSERVER = "/usr/sbin/gtlsserver"  # not on a plain user's PATH
CADDY = "/usr/bin/caddy"
# gtlsserver answers `/N` with N bytes up to this size.
GTLS_MAX_DYN_LENGTH = "64M"
START_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0

CADDYFILE = """{{
\tadmin off
\tauto_https off
\tstorage file_system {{
\t\troot {storage}
\t}}
}}

https://:{port} {{
\tbind {addr}
\ttls {cert} {key}
{site}
}}
"""
# What the site answers: "ok" to everything, or the files under a folder.
RESPOND_OK = '\trespond "ok"'
FILE_SERVER = "\troot * {root}\n\tfile_server"


def make_certs(directory):
    """tls_certs' set in `directory`: stem → (certificate path, key path), as strings."""
    return {stem: (str(cert), str(key)) for stem, (cert, key) in tls_certs.make_set(directory).items()}


def _wait_ready(proc, timeout):
    """Waits for the line "ready" on the process's stdout."""
    deadline = time.monotonic() + timeout
    line = b""
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"exited with {proc.returncode} before it was ready")
        readable, _, _ = select.select([proc.stdout], [], [], 0.1)
        if not readable:
            continue
        line += os.read(proc.stdout.fileno(), 256)
        if b"ready" in line.split(b"\n")[0] or b"ready\n" in line:
            return
    raise TimeoutError("no \"ready\" line")


def start_quic_test_peer(h, ns, binary, addr, port, cert, key, *switches, log=None):
    """quic-test-peer on ADDR:PORT; `switches` as its command line takes them."""
    listen = f"[{addr}]:{port}" if ":" in addr else f"{addr}:{port}"
    argv = [binary, "--listen", listen, "--cert", cert, "--key", key, *switches]
    if log:
        argv += ["--log", log]
    proc = h.start(ns, argv, stdout=subprocess.PIPE)
    _wait_ready(proc, START_TIMEOUT)
    return proc


def start_gtlsserver(h, ns, addr, port, cert, key, *extra):
    """gtlsserver on ADDR PORT, quiet, serving `/N` up to 64 MiB."""
    argv = [GTLSSERVER, "-q", addr, str(port), key, cert, f"--max-dyn-length={GTLS_MAX_DYN_LENGTH}", *extra]
    proc = h.start(ns, argv, stdout=subprocess.DEVNULL)
    h.wait_port(ns, port, proto="udp", timeout=START_TIMEOUT)
    return proc


def start_caddy(h, ns, addr, port, cert, key, work, root=None):
    """Caddy with one HTTPS site on ADDR:PORT (HTTP/3 on the same UDP port) answering "ok",
    or serving the files under `root` when given; its config and storage live in `work`."""
    storage = os.path.join(work, "caddy")
    os.makedirs(storage, exist_ok=True)
    config = os.path.join(work, "Caddyfile")
    with open(config, "w") as f:
        site = FILE_SERVER.format(root=root) if root else RESPOND_OK
        f.write(CADDYFILE.format(storage=storage, port=port, addr=addr, cert=cert, key=key, site=site))
    env = dict(os.environ, HOME=storage, XDG_DATA_HOME=storage, XDG_CONFIG_HOME=storage)
    log = open(os.path.join(work, "caddy.log"), "w")
    proc = h.start(ns, [CADDY, "run", "--config", config, "--adapter", "caddyfile"], env=env,
                   stdout=log, stderr=subprocess.STDOUT)
    log.close()
    h.wait_port(ns, port, proto="udp", timeout=START_TIMEOUT)
    return proc


def stop(proc, timeout=STOP_TIMEOUT):
    """Asks the peer to end (SIGTERM) and returns its exit code; TimeoutError if it will
    not end in time (it is killed then)."""
    if proc.poll() is None:
        proc.terminate()
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise TimeoutError("did not end after SIGTERM")
