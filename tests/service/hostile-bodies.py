#!/usr/bin/env python3
"""Hostile request bodies against the service, with what the service process holds meanwhile
(read from /proc/PID/fd). Prints one JSON object.

  parts:   CLIENTS clients at once, each a multipart body of PARTS empty file parts, and normal
           requests one after another while they run, one of them while every body is held short
           of its last bytes; the status line each body got, how many normal requests were
           answered of how many (and of the one while the bodies were held), and the most
           descriptors the service held.
  trickle: CLIENTS clients that declare a multipart body of LENGTH bytes, send LEAD bytes of it at
           once and then one byte every EVERY seconds; meanwhile a normal request every second until one is answered.
           When it was answered, how many slow clients the service cut (waiting up to GRACE seconds
           more for the last), and the spool files (count and bytes) the service held at most and
           at the end.
"""
import argparse
import json
import os
import socket
import ssl
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
MULTIPART_LIMIT = 10000000


def descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


TEMP_FOLDER = os.path.join(os.path.realpath(tempfile.gettempdir()), "")


def open_files(pid):
    """The service's descriptors: {number: (device, inode)} of what each is open on."""
    folder = "/proc/%d/fd" % pid
    files = {}
    try:
        names = os.listdir(folder)
    except OSError:
        return files
    for name in names:
        try:
            info = os.stat(os.path.join(folder, name))
            files[name] = (info.st_dev, info.st_ino)
        except OSError:
            pass
    return files


def spool_files(pid, before):
    """The service's open temporary files that were not open before (a {number: (device, inode)}
    of open_files): how many, and their bytes."""
    count, size = 0, 0
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return 0, 0
    for name in names:
        try:
            path = os.path.join(folder, name)
            target = os.readlink(path)
            info = os.stat(path)
            # What the service held before the bodies came is no spool file of theirs: its
            # standard output and error, say, a file in the temporary folder that whoever removes
            # that folder's leftovers may have removed meanwhile.
            if before.get(name) == (info.st_dev, info.st_ino):
                continue
            # Spool files are unnamed temporary files (or named ones already removed) in the
            # temporary folder; a removed file elsewhere is another's (a log the test runner
            # replaced, open in a descriptor the service inherited).
            if target.startswith(TEMP_FOLDER) and target.endswith("(deleted)") or "qt_temp" in target:
                count += 1
                size += info.st_size
        except OSError:
            pass
    return count, size


def connect(context, timeout):
    sock = socket.create_connection((HOST, args.port), timeout=timeout)
    return context.wrap_socket(sock, server_hostname=HOST)


def status_line(sock):
    received = b""
    try:
        while b"\r\n" not in received:
            chunk = sock.recv(4096)
            if not chunk:
                break
            received += chunk
    except (OSError, ssl.SSLError):
        pass
    return received.split(b"\r\n", 1)[0].decode("latin-1")


def normal_request(context):
    """True when the service answers its status page."""
    try:
        with connect(context, 30) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return status_line(sock) == "HTTP/1.1 200 OK"
    except (OSError, ssl.SSLError):
        return False


def many_parts(context):
    body = b"".join(b'--B\r\nContent-Disposition: form-data; name="f%d"; filename="x"\r\n\r\na\r\n' % i
                    for i in range(args.parts)) + b"--B--\r\n"
    if len(body) >= MULTIPART_LIMIT:
        return {"error": "body of %d bytes is over the service's limit" % len(body)}
    head = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body))
    # Each body is held short of its last bytes until a normal request was answered with all of
    # them in that state: one that waits for the bodies to end waits for ever, not for a while.
    ending = len(b"--B--\r\n")
    statuses = [""] * args.clients
    held = [threading.Event() for _ in range(args.clients)]
    release = threading.Event()

    def send(index):
        try:
            with connect(context, 60) as sock:
                sock.sendall(head + body[:-ending])
                held[index].set()
                release.wait(120)
                sock.sendall(body[-ending:])
                statuses[index] = status_line(sock)
        except (OSError, ssl.SSLError) as error:
            statuses[index] = "%s: %s" % (type(error).__name__, error)
        finally:
            held[index].set()

    threads = [threading.Thread(target=send, args=(i,)) for i in range(args.clients)]
    most = descriptors(args.pid)
    tried, answered, tried_held, answered_held = 0, 0, 0, 0
    for thread in threads:
        thread.start()
    try:
        while any(thread.is_alive() for thread in threads):
            all_held = not release.is_set() and all(event.is_set() for event in held)
            most = max(most, descriptors(args.pid))
            tried += 1
            served = normal_request(context)
            answered += served
            most = max(most, descriptors(args.pid))
            if all_held:
                tried_held += 1
                answered_held += served
                release.set()
    finally:
        release.set()
    return {"statuses": statuses, "bodyBytes": len(body), "mostDescriptors": most, "normalTried": tried,
            "normalAnswered": answered, "normalTriedWhileHeld": tried_held, "normalAnsweredWhileHeld": answered_held,
            "error": ""}


def trickle(context):
    head = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
            b"Content-Length: %d\r\n\r\n" % args.length)
    held = []
    before = open_files(args.pid)
    # The handlers' read time runs from each one's own connection: the answer is timed from the
    # first, the cuts awaited until after the last's, however long the connections took to make.
    first = time.monotonic()
    for _ in range(args.clients):
        sock = connect(context, 20)
        sock.sendall(head + b"-" * args.lead)
        held.append(sock)
    started = time.monotonic()
    result = {"held": len(held), "answeredAfter": None, "cut": 0, "mostSpoolFiles": 0, "mostSpoolBytes": 0,
              "error": ""}
    alive = list(held)
    next_byte = started + args.every
    while time.monotonic() - started < args.deadline:
        files, size = spool_files(args.pid, before)
        result["mostSpoolFiles"] = max(result["mostSpoolFiles"], files)
        result["mostSpoolBytes"] = max(result["mostSpoolBytes"], size)
        if time.monotonic() >= next_byte:
            next_byte += args.every
            for sock in list(alive):
                try:
                    sock.send(b"-")
                except (OSError, ssl.SSLError):
                    alive.remove(sock)
        if normal_request(context):
            result["answeredAfter"] = time.monotonic() - first
            break
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started) % 1.0))
    # A connection the service dropped reads as closed (or reset); the last ones were taken over
    # a little later than the first.
    grace_end = max(time.monotonic(), started + args.read_time) + args.grace
    open_ones = list(held)
    while open_ones and time.monotonic() < grace_end:
        for sock in list(open_ones):
            try:
                sock.setblocking(False)
                if sock.recv(1) == b"":
                    open_ones.remove(sock)
            except (ssl.SSLWantReadError, BlockingIOError):
                pass
            except (OSError, ssl.SSLError):
                open_ones.remove(sock)
        if open_ones:
            time.sleep(0.5)
    result["cut"] = len(held) - len(open_ones)
    for sock in held:
        sock.close()
    # The handlers let go of their spool files as they see the connections closed, each in its
    # own time on a loaded machine: waited for, within a bound, not looked at once.
    deadline = time.monotonic() + 15
    while True:
        result["spoolFilesAtEnd"], result["spoolBytesAtEnd"] = spool_files(args.pid, before)
        if result["spoolFilesAtEnd"] == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    return result


parser = argparse.ArgumentParser()
parser.add_argument("mode", choices=["parts", "trickle"])
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--cafile", required=True)
parser.add_argument("--pid", type=int, required=True)
parser.add_argument("--clients", type=int, required=True)
parser.add_argument("--parts", type=int, default=140000)
parser.add_argument("--length", type=int, default=15000)
parser.add_argument("--lead", type=int, default=0)
parser.add_argument("--every", type=float, default=5.0)
parser.add_argument("--deadline", type=float, default=75.0)
parser.add_argument("--grace", type=float, default=15.0)
parser.add_argument("--read-time", type=float, default=60.0)
args = parser.parse_args()

tls = ssl.create_default_context(cafile=args.cafile)
try:
    outcome = many_parts(tls) if args.mode == "parts" else trickle(tls)
except (OSError, ssl.SSLError) as failure:
    outcome = {"error": "%s: %s" % (type(failure).__name__, failure)}
json.dump(outcome, sys.stdout)
