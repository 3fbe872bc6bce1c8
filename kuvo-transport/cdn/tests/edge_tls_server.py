#!/usr/bin/python3
"""A TLS edge for the cdn edge connection test: one connection on 127.0.0.1 with a
certificate for edge.test from the committed test root, ALPN as asked ("h2" speaks
HTTP/2 server settings after the handshake). Prints its port, then after the
connection one JSON line: the server name the client sent and the protocol chosen."""
import json
import os
import socket
import ssl
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/fixtures"))
import tls_certs  # noqa: E402

import h2.config  # noqa: E402
import h2.connection  # noqa: E402


def main():
    protocol = sys.argv[1]
    with tempfile.TemporaryDirectory() as directory:
        cert, key = tls_certs.sign_with_test_root(directory, "edge", ["edge.test"])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
    context.set_alpn_protocols([protocol])
    seen = {}

    def note_name(_, name, __):
        seen["sni"] = name

    context.sni_callback = note_name
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    sock, _ = listener.accept()
    try:
        tls = context.wrap_socket(sock, server_side=True)
        seen["alpn"] = tls.selected_alpn_protocol()
        if seen["alpn"] == "h2":
            conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
            conn.initiate_connection()
            tls.sendall(conn.data_to_send())
        while tls.recv(65536):
            pass
    except (ssl.SSLError, OSError) as e:
        seen["error"] = str(e)
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    main()
