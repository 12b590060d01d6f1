#!/usr/bin/env python3
"""Starts the native-messaging host and holds a short exchange with it, as a browser extension
would: "initialize", then the reader listing. Prints each request and reply.

usage: host-exchange.py PATH-TO-tolvane-bes-macosx
"""
import base64
import json
import struct
import subprocess
import sys
import uuid


def frame(request):
    body = json.dumps({"task": base64.b64encode(json.dumps(request).encode()).decode()}).encode()
    return struct.pack("=I", len(body)) + body


def read_reply(stream):
    header = stream.read(4)
    if len(header) < 4:
        raise SystemExit("the host closed its output")
    (length,) = struct.unpack("=I", header)
    return json.loads(stream.read(length).decode())


def shorten(value, limit=100):
    text = value if isinstance(value, str) else json.dumps(value)
    return text if len(text) <= limit else text[:limit] + "... (%d characters)" % len(text)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    host = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        for action in ("initialize", "listCardTypeAndSlots"):
            request = {"action": action, "transactionUUID": str(uuid.uuid4())}
            print(">>", json.dumps(request))
            host.stdin.write(frame(request))
            host.stdin.flush()
            for item in read_reply(host.stdout):
                print("<<", json.dumps({key: shorten(value) for key, value in item.items()}))
            print()
    finally:
        host.stdin.close()
        host.wait(10)
    print("host ended with code", host.returncode)


if __name__ == "__main__":
    main()
