#!/usr/bin/env python3
"""Large multipart requests whose bodies are complete at the same moment: each client sends its
form, "parameters" read from a file, all but its last bytes; once every client has, each sends
the rest. Prints one JSON object: the response codes the replies carried, counted ("none" for a
reply without one), and the first error met."""
import argparse
import json
import re
import socket
import ssl
import sys
import threading

HOST = "127.0.0.1"
BOUNDARY = b"burst7f3a9c"
HELD_BACK = 8
CODE = re.compile(rb'"responseCode"\s*:\s*"([0-9]+)"')


def request(port, parameters):
    body = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"callback\"\r\n\r\ncb\r\n"
            b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"parameters\"\r\n\r\n" + parameters +
            b"\r\n--" + BOUNDARY + b"--\r\n")
    head = ("POST / HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n"
            "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
            % (HOST, port, BOUNDARY.decode(), len(body))).encode()
    return head + body


def client(args, context, raw, barrier, codes, errors, lock):
    code = "none"
    try:
        sock = context.wrap_socket(socket.create_connection((HOST, args.port), timeout=args.timeout),
                                   server_hostname=HOST)
        with sock:
            sock.sendall(raw[:-HELD_BACK])
            barrier.wait()
            sock.sendall(raw[-HELD_BACK:])
            received = b"".join(iter(lambda: sock.recv(65536), b""))
        found = CODE.search(received)
        if found:
            code = found.group(1).decode()
    except (OSError, ssl.SSLError, threading.BrokenBarrierError) as error:
        with lock:
            errors.append("%s: %s" % (type(error).__name__, error))
        barrier.abort()
    with lock:
        codes[code] = codes.get(code, 0) + 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--parameters", required=True, help="file holding the \"parameters\" field")
    parser.add_argument("--clients", type=int, required=True)
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()

    with open(args.parameters, "rb") as source:
        raw = request(args.port, source.read())
    context = ssl.create_default_context(cafile=args.cafile)
    barrier = threading.Barrier(args.clients, timeout=args.timeout)
    codes, errors, lock = {}, [], threading.Lock()
    threads = [threading.Thread(target=client, args=(args, context, raw, barrier, codes, errors, lock))
               for _ in range(args.clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    json.dump({"codes": codes, "error": errors[0] if errors else ""}, sys.stdout)


if __name__ == "__main__":
    main()
