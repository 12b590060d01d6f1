#!/usr/bin/env python3
"""A new connection's "initialize" through the port's dispatcher against the service binding the
port itself, paired: two networks of their own, each with one user's service (and in the second
the dispatcher, its sockets its own listeners), each with a client of that user; the rounds take
the two in turn, each a new TCP connection, its TLS handshake and one request. Prints the medians.
Run as root (namespaces, other users):
  bench/dispatch-vs-bind.py BUILD_TREE [ROUNDS]"""
import os
import shlex
import statistics
import subprocess
import sys
import tempfile

UID = 61021
DISPATCHER_UID = 61029

CLIENT = r'''
import base64, json, socket, ssl, sys, time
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
for _ in sys.stdin:
    print("%.9f" % once(), flush=True)
'''


def side(tree, folder, dispatched):
    home = os.path.join(folder, "dispatched" if dispatched else "direct")
    os.makedirs(home, mode=0o700)
    os.chown(home, UID, UID)
    user = "setpriv --reuid=%d --regid=%d --clear-groups " % (UID, UID)
    service = "env HOME=%s XDG_RUNTIME_DIR=%s " % (home, home)
    script = "ip link set lo up\n"
    if dispatched:
        sockets = os.path.join(folder, "sockets")
        os.makedirs(sockets, exist_ok=True)
        os.chown(sockets, DISPATCHER_UID, DISPATCHER_UID)
        register = os.path.join(sockets, "register")
        script += ("setpriv --reuid=%d --regid=%d --clear-groups %s --listen 127.0.0.1:16357 --register %s "
                   "2>/dev/null &\nsleep 0.5\n" % (DISPATCHER_UID, DISPATCHER_UID,
                                                  os.path.join(tree, "dispatcher/tolvane-dispatch"), register))
        service += "TOLVANE_TEST_REGISTER_SOCKET=%s " % register
    script += service + user + os.path.join(tree, "service/tolvane-service-macosx") + " >/dev/null 2>&1 &\n"
    script += "exec " + user + "python3 -c " + shlex.quote(CLIENT) + "\n"
    process = subprocess.Popen(["unshare", "-n", "--fork", "--kill-child", "bash", "-c", script],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if process.stdout.readline().strip() != "ready":
        sys.exit("the %s service did not answer" % ("dispatched" if dispatched else "direct"))
    return process


def main():
    tree = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        sides = {"direct": side(tree, folder, False), "dispatched": side(tree, folder, True)}
        times = {name: [] for name in sides}
        for _ in range(rounds):
            for name, process in sides.items():
                process.stdin.write("\n")
                process.stdin.flush()
                times[name].append(float(process.stdout.readline()))
        for process in sides.values():
            process.stdin.close()
            process.wait()
    direct = statistics.median(times["direct"])
    dispatched = statistics.median(times["dispatched"])
    differences = statistics.median(b - a for a, b in zip(times["direct"], times["dispatched"]))
    print("rounds %d: direct %.3f ms, through the dispatcher %.3f ms (median), paired difference %.3f ms"
          % (rounds, direct * 1000, dispatched * 1000, differences * 1000))


if __name__ == "__main__":
    main()
