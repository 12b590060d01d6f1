#!/usr/bin/env python3
"""A raw HTTP client for the server tests: connects (TLS with the given CA, or plain TCP), sends
the given bytes, optionally a few at a time with a pause, and reads until the server closes or a
time-out passes. Prints one JSON object: what was received (Base64), whether the server closed
(and, over TLS, whether it ended TLS with its close_notify first), the seconds until then and until the answer's first byte, the bytes of the data sent before the
server answered or closed, and the TLS version or handshake error.
With --many FILE, runs the clients whose arguments the file's lines hold, in one process, all
connecting at once, and prints one such line per client in the file's order: 200 clients as 200
processes cost the machine more than the server they load."""
import argparse
import base64
import json
import os
import select
import shlex
import socket
import ssl
import sys
import threading
import time


def answer_so_far(sock):
    """What the server has sent so far (empty when it closed), or None when nothing came;
    TLS records without application data (session tickets) are not an answer."""
    if not select.select([sock], [], [], 0)[0]:
        return None
    sock.setblocking(False)
    try:
        return sock.recv(65536)
    except (ssl.SSLWantReadError, BlockingIOError):
        return None
    finally:
        sock.setblocking(True)


def note_close_notify(result):
    """A TLS message callback that marks the result when the server's close_notify alert is read
    (the alert's bytes: warning level 1, description 0)."""
    def seen(connection, direction, version, content_type, message_type, data):
        if direction == "read" and content_type == ssl._TLSContentType.ALERT and bytes(data[:2]) == b"\x01\x00":
            result["closeNotify"] = True
    return seen


def arguments(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cafile", help="speak TLS, trusting this CA")
    parser.add_argument("--data", default="", help="bytes to send, Base64")
    parser.add_argument("--piece", type=int, default=0, help="send this many bytes at a time")
    parser.add_argument("--pause", type=float, default=0.0, help="seconds between pieces")
    parser.add_argument("--wait", type=float, default=10.0, help="seconds to wait for the server")
    parser.add_argument("--sleep", type=float, default=0.0, help="seconds to sleep before reading")
    parser.add_argument("--pad", type=int, default=0, help="send this many bytes of 'x' after the data")
    parser.add_argument("--stop-after", type=int, default=0, help="stop reading after this many bytes")
    parser.add_argument("--hold", type=float, default=0.0,
                        help="leave this many seconds after the data is sent, answered or not")
    parser.add_argument("--together", help="a folder: say ready there, connect once 'go' is there")
    return parser.parse_args(argv)


def run(args):
    """One client's exchange; its result as the JSON object printed."""
    if args.together:
        # Many clients start one by one, slowly on a loaded machine; they connect together.
        open(os.path.join(args.together, "ready.%d" % os.getpid()), "w").close()
        until = time.monotonic() + 120
        while not os.path.exists(os.path.join(args.together, "go")) and time.monotonic() < until:
            time.sleep(0.02)

    data = base64.b64decode(args.data) + b"x" * args.pad
    result = {"received": "", "closed": False, "closeNotify": False, "seconds": 0.0, "answered": 0.0, "sent": 0, "tls": "", "error": ""}
    started = time.monotonic()
    received = b""
    try:
        sock = socket.create_connection(("127.0.0.1", args.port), timeout=args.wait)
        if args.cafile:
            context = ssl.create_default_context(cafile=args.cafile)
            context._msg_callback = note_close_notify(result)
            sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
            result["tls"] = sock.version()
        piece = args.piece or max(1, len(data))
        for start in range(0, len(data), piece):
            if start and args.pause:
                time.sleep(args.pause)
                # An answer between pieces (a refusal, say) ends the sending.
                answer = answer_so_far(sock)
                if answer is not None:
                    if answer and not received:
                        result["answered"] = time.monotonic() - started
                    received += answer
                    result["closed"] = not answer
                    break
            sock.sendall(data[start:start + piece])
            result["sent"] = min(len(data), start + piece)
        if args.sleep:
            time.sleep(args.sleep)
        deadline = started + args.wait
        if args.hold:
            deadline = min(deadline, time.monotonic() + args.hold)
        while not result["closed"] and time.monotonic() < deadline:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                result["closed"] = True
                break
            if not received:
                result["answered"] = time.monotonic() - started
            received += chunk
            if args.stop_after and len(received) >= args.stop_after:
                break
        sock.close()
    except (OSError, ssl.SSLError) as error:
        result["error"] = "%s: %s" % (type(error).__name__, error)
        if isinstance(error, ConnectionResetError):
            result["closed"] = True
    result["seconds"] = time.monotonic() - started
    result["received"] = base64.b64encode(received).decode()
    return result


def run_many(path):
    with open(path) as lines:
        clients = [arguments(shlex.split(line)) for line in lines if line.strip()]
    results = [None] * len(clients)
    go = threading.Event()

    def client(index):
        go.wait()
        results[index] = run(clients[index])

    threading.stack_size(256 * 1024)
    threads = [threading.Thread(target=client, args=(index,)) for index in range(len(clients))]
    for thread in threads:
        thread.start()
    go.set()
    for thread in threads:
        thread.join()
    for result in results:
        print(json.dumps(result))


def main():
    if sys.argv[1:2] == ["--many"]:
        run_many(sys.argv[2])
    else:
        json.dump(run(arguments(sys.argv[1:])), sys.stdout)


if __name__ == "__main__":
    main()
