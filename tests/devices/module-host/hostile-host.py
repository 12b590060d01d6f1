#!/usr/bin/python3
# A stand-in for tolvane-pkcs11-host that answers as a broken or hostile module host would.
# Called as the host is: <descriptor> <module path> <library>; what it does is the file named by
# TOLVANE_TEST_HOST_MODE (one word, read at each start), and each start appends a line to the file
# TOLVANE_TEST_HOST_STARTS names. It answers the service's hello with the version the service
# names ("other-version": one more), and notes each later request's operation in the file
# TOLVANE_TEST_HOST_REQUESTS names.
import os
import signal
import struct
import sys

fd = int(sys.argv[1])
mode = open(os.environ["TOLVANE_TEST_HOST_MODE"]).read().strip()
with open(os.environ["TOLVANE_TEST_HOST_STARTS"], "a") as starts:
    starts.write(mode + "\n")


def read_frame():
    head = b""
    while len(head) < 4:
        got = os.read(fd, 4 - len(head))
        if not got:
            sys.exit(0)
        head += got
    size = struct.unpack(">I", head)[0]
    body = b""
    while len(body) < size:
        body += os.read(fd, size - len(body))
    return body


def send(payload):
    os.write(fd, struct.pack(">I", len(payload)) + payload)


def returned(value, rest=b""):
    return b"\x00" + struct.pack(">Q", value) + rest


HELLO = 7
hello = read_frame()
version = struct.unpack(">Q", hello[1:9])[0] if len(hello) == 9 and hello[0] == HELLO else 0
send(bytes([HELLO]) + struct.pack(">Q", version + 1 if mode == "other-version" else version))

while True:
    request = read_frame()
    operation = request[0]
    with open(os.environ["TOLVANE_TEST_HOST_REQUESTS"], "a") as requests:
        requests.write("%d\n" % operation)
    if operation == 1:  # Initialize
        send(returned(0))
        continue
    if mode == "crash":
        os.kill(os.getpid(), signal.SIGSEGV)
    elif mode == "huge-frame":
        # A length above any bound, and no bytes behind it.
        os.write(fd, struct.pack(">I", 0xFFFFFFF0))
    elif mode == "huge-count":
        send(returned(0, struct.pack(">Q", 1 << 40)))
    elif mode == "huge-field":
        send(returned(0, struct.pack(">Q", 1) + struct.pack(">Q", 1 << 62)))
    elif mode == "cut-frame":
        os.write(fd, struct.pack(">I", 100) + b"\x00" * 10)
        sys.exit(0)
    elif mode == "bad-certificate":
        send(returned(0, struct.pack(">Q", 1) + struct.pack(">Q", 3) + b"abc" + struct.pack(">Q", 0) +
                      struct.pack(">Q", 0)))
    elif mode == "unknown-outcome":
        send(b"\x07" + struct.pack(">Q", 0))
    elif mode == "silent":
        signal.pause()
