#!/usr/bin/env python3
"""Fills the service's handler pool with TLS connections that finish their handshake and stay
silent, asks a few times more through TLS and once on plain TCP, then closes them all. Prints one
JSON object: how many handshakes succeeded, what each extra TLS connection received and what the
plain one received (Base64)."""
import argparse
import base64
import json
import socket
import ssl
import sys


def read_all(sock):
    received = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return received
        received += chunk


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--connections", type=int, required=True)
    parser.add_argument("--extras", type=int, default=3)
    args = parser.parse_args()

    context = ssl.create_default_context(cafile=args.cafile)
    held = []
    result = {"handshakes": 0, "extras": [], "plain": "", "error": ""}
    try:
        for _ in range(args.connections):
            sock = socket.create_connection(("127.0.0.1", args.port), timeout=20)
            held.append(context.wrap_socket(sock, server_hostname="127.0.0.1"))
            result["handshakes"] += 1
        for _ in range(args.extras):
            extra = context.wrap_socket(socket.create_connection(("127.0.0.1", args.port), timeout=20),
                                        server_hostname="127.0.0.1")
            extra.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            result["extras"].append(base64.b64encode(read_all(extra)).decode())
            extra.close()
        plain = socket.create_connection(("127.0.0.1", args.port), timeout=20)
        plain.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        try:
            result["plain"] = base64.b64encode(read_all(plain)).decode()
        except ConnectionResetError:
            pass
        plain.close()
    except (OSError, ssl.SSLError) as error:
        result["error"] = "%s: %s" % (type(error).__name__, error)
    for sock in held:
        sock.close()
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
