#!/usr/bin/env python3
"""Fills the service's handler pool with TLS connections that finish their handshake and stay
silent, asks once more on plain TCP, then closes them all. Prints one JSON object: how many
handshakes succeeded, and what the extra connection received (Base64)."""
import argparse
import base64
import json
import socket
import ssl
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--connections", type=int, required=True)
    args = parser.parse_args()

    context = ssl.create_default_context(cafile=args.cafile)
    held = []
    result = {"handshakes": 0, "extra": "", "error": ""}
    try:
        for _ in range(args.connections):
            sock = socket.create_connection(("127.0.0.1", args.port), timeout=20)
            held.append(context.wrap_socket(sock, server_hostname="127.0.0.1"))
            result["handshakes"] += 1
        extra = socket.create_connection(("127.0.0.1", args.port), timeout=20)
        received = b""
        while True:
            chunk = extra.recv(65536)
            if not chunk:
                break
            received += chunk
        extra.close()
        result["extra"] = base64.b64encode(received).decode()
    except (OSError, ssl.SSLError) as error:
        result["error"] = "%s: %s" % (type(error).__name__, error)
    for sock in held:
        sock.close()
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
