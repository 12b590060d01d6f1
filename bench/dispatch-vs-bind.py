#!/usr/bin/env python3
"""A new connection's "initialize" through the port's dispatcher against the service binding the
port itself, paired: two networks of their own, each with one user's service (and in the second
the dispatcher, its sockets its own listeners), each with a client of that user; the rounds take
the two in turn, each a new TCP connection, its TLS handshake and one request. Prints the medians.
With --other-user RATE both networks have the dispatcher, and the second has another user's
service too, whose client opens RATE new connections a second (each "initialize"), all along.
Run as root (namespaces, other users):
  bench/dispatch-vs-bind.py BUILD_TREE [ROUNDS] [--other-user RATE]"""
import os
import shlex
import statistics
import subprocess
import sys
import tempfile

UID = 61021
OTHER_UID = 61022
DISPATCHER_UID = 61029

CLIENT = r'''
import base64, json, os, socket, ssl, sys, time
request = base64.b64encode(json.dumps({"action": "initialize", "transactionUUID": "bench"}).encode()).decode()
line = ("GET /?callback=cb&parameters=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % request).encode()
context = ssl._create_unverified_context()
def once():
    began = time.perf_counter()
    with socket.create_connection(("127.0.0.1", 16357), timeout=30) as plain:
        with context.wrap_socket(plain) as tls:
            tls.sendall(line)
            received = b""
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                received += chunk
    if b'"responseCode": "0"' not in received:
        raise RuntimeError(received[:200])
    return time.perf_counter() - began
for _ in range(600):
    try:
        once(); break
    except Exception:
        time.sleep(0.1)
print("ready", flush=True)
if len(sys.argv) > 1:
    # The other user's load: RATE new connections a second until ended; the counts, kept in the file.
    interval = 1.0 / float(sys.argv[1])
    counts = {"answered": 0, "failed": 0}
    next_at = time.monotonic()
    while True:
        time.sleep(max(0.0, next_at - time.monotonic()))
        next_at += interval
        try:
            once()
            counts["answered"] += 1
        except Exception:
            counts["failed"] += 1
        with open(sys.argv[2] + ".new", "w") as kept:
            json.dump(counts, kept)
        os.replace(sys.argv[2] + ".new", sys.argv[2])
for _ in sys.stdin:
    print("%.9f" % once(), flush=True)
'''


def as_user(uid):
    return "setpriv --reuid=%d --regid=%d --clear-groups " % (uid, uid)


def home_of(folder, name, uid):
    home = os.path.join(folder, name)
    os.makedirs(home, mode=0o700)
    os.chown(home, uid, uid)
    return "env HOME=%s XDG_RUNTIME_DIR=%s " % (home, home)


def side(tree, folder, name, dispatched, other_rate=0):
    user = as_user(UID)
    service = home_of(folder, name, UID)
    script = "ip link set lo up\n"
    if dispatched:
        sockets = os.path.join(folder, name + "-sockets")
        os.makedirs(sockets, exist_ok=True)
        os.chown(sockets, DISPATCHER_UID, DISPATCHER_UID)
        register = os.path.join(sockets, "register")
        script += ("setpriv --reuid=%d --regid=%d --clear-groups %s --listen 127.0.0.1:16357 --register %s "
                   "2>/dev/null &\nsleep 0.5\n" % (DISPATCHER_UID, DISPATCHER_UID,
                                                  os.path.join(tree, "dispatcher/tolvane-dispatch"), register))
        service += "TOLVANE_TEST_REGISTER_SOCKET=%s " % register
        if other_rate:
            other = home_of(folder, name + "-other", OTHER_UID) + "TOLVANE_TEST_REGISTER_SOCKET=%s " % register
            script += other + as_user(OTHER_UID) + os.path.join(tree, "service/tolvane-service-macosx") + \
                " >/dev/null 2>&1 &\n"
            script += as_user(OTHER_UID) + "python3 -c " + shlex.quote(CLIENT) + " %d %s </dev/null >/dev/null &\n" % (
                other_rate, os.path.join(folder, name + "-other", "counts"))
    script += service + user + os.path.join(tree, "service/tolvane-service-macosx") + " >/dev/null 2>&1 &\n"
    script += "exec " + user + "python3 -c " + shlex.quote(CLIENT) + "\n"
    process = subprocess.Popen(["unshare", "-n", "--fork", "--kill-child", "bash", "-c", script],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if process.stdout.readline().strip() != "ready":
        sys.exit("the %s service did not answer" % name)
    return process


def main():
    arguments = sys.argv[1:]
    other_rate = 0
    if "--other-user" in arguments:
        at = arguments.index("--other-user")
        other_rate = int(arguments[at + 1])
        del arguments[at:at + 2]
    tree = os.path.abspath(arguments[0])
    rounds = int(arguments[1]) if len(arguments) > 1 else 1000
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as folder:
        os.chmod(folder, 0o755)
        if other_rate:
            names = ("alone", "beside the other user")
            sides = {names[0]: side(tree, folder, "alone", True),
                     names[1]: side(tree, folder, "beside", True, other_rate)}
        else:
            names = ("direct", "through the dispatcher")
            sides = {names[0]: side(tree, folder, "direct", False), names[1]: side(tree, folder, "dispatched", True)}
        times = {name: [] for name in sides}
        for _ in range(rounds):
            for name, process in sides.items():
                process.stdin.write("\n")
                process.stdin.flush()
                times[name].append(float(process.stdout.readline()))
        for process in sides.values():
            process.stdin.close()
            process.wait()
        if other_rate:
            print("the other user's connections meanwhile: %s" % open(os.path.join(folder, "beside-other", "counts")).read())
    first, second = (times[name] for name in names)
    differences = statistics.median(b - a for a, b in zip(first, second))
    print("rounds %d: %s %.3f ms, %s %.3f ms (median), paired difference %.3f ms"
          % (rounds, names[0], statistics.median(first) * 1000, names[1], statistics.median(second) * 1000,
             differences * 1000))


if __name__ == "__main__":
    main()
