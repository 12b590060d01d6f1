#!/usr/bin/env python3
"""Two sides of a flood of the service's port, each run as its own user.
  --flood N: holds N plain TCP connections that send nothing, opening a new one for each one the
    service closes, for the given seconds. Prints one JSON object: connections opened, closed by
    the service, and the bytes received on them (Base64 of the first 64 of each kind seen).
  --ask: one HTTPS request (the root file given, or no check) every half second for the given
    seconds, each waiting for its answer. Prints one JSON object: the status line of each answer
    (or its error) and the slowest answer's seconds."""
import argparse
import base64
import json
import selectors
import socket
import ssl
import sys
import time


def flood(args):
    selector = selectors.DefaultSelector()
    result = {"opened": 0, "closed": 0, "received": []}
    seen = set()

    def open_one():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", args.port))
        except BlockingIOError:
            pass
        selector.register(sock, selectors.EVENT_READ)
        result["opened"] += 1

    for _ in range(args.flood):
        open_one()
    until = time.monotonic() + args.seconds
    while time.monotonic() < until:
        for key, _ in selector.select(timeout=0.2):
            sock = key.fileobj
            try:
                data = sock.recv(65536)
            except (ConnectionResetError, ConnectionRefusedError, OSError):
                data = b""
            if data:
                if data[:64] not in seen and len(seen) < 8:
                    seen.add(data[:64])
                    result["received"].append(base64.b64encode(data[:64]).decode())
                continue
            selector.unregister(sock)
            sock.close()
            result["closed"] += 1
            open_one()
    json.dump(result, sys.stdout)


def ask(args):
    context = ssl.create_default_context(cafile=args.cafile) if args.cafile else ssl._create_unverified_context()
    answers = []
    slowest = 0.0
    start = time.monotonic()
    next_at = start
    while time.monotonic() < start + args.seconds:
        time.sleep(max(0.0, next_at - time.monotonic()))
        next_at += 0.5
        began = time.monotonic()
        try:
            with socket.create_connection((args.host, args.port), timeout=args.patience) as plain:
                with context.wrap_socket(plain, server_hostname=args.host) as sock:
                    sock.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % args.host.encode())
                    received = b""
                    while True:
                        chunk = sock.recv(65536)
                        if not chunk:
                            break
                        received += chunk
            answers.append(received.split(b"\r\n", 1)[0].decode(errors="replace"))
        except (OSError, ssl.SSLError) as error:
            answers.append("%s: %s" % (type(error).__name__, error))
        slowest = max(slowest, time.monotonic() - began)
    json.dump({"answers": answers, "slowest": slowest}, sys.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--flood", type=int, default=0)
    parser.add_argument("--ask", action="store_true")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cafile")
    parser.add_argument("--patience", type=float, default=60)
    args = parser.parse_args()
    if args.flood:
        flood(args)
    else:
        ask(args)


if __name__ == "__main__":
    main()
