#!/usr/bin/env python3
"""Two builds of the signing service against nginx over TLS, in one run: "initialize", the status
page and an unreadable request (code 12) at 1, 8 and 32 keep-alive clients (wrk, 5 s a row), the
builds and nginx taking turns in each of ROUNDS rounds, medians printed; then each build's
listener processor time per connection refused to another user.

    unshare -rn python3 bench/service-pair-load.py NEW_SERVICE OLD_SERVICE [ROUNDS]

Run it in a network namespace of its own (the services bind 127.0.0.1:16357); root, for the other
user's connections (setpriv). Not part of the test command."""
import base64
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

PORT = 16357
NGINX_PORT = 18443
CLIENTS = (1, 8, 32)
INITIALIZE = "/?callback=cb&parameters=" + urllib.parse.quote(
    base64.b64encode(b'{"action":"initialize","transactionUUID":"tx-bench"}').decode())
UNREADABLE = "/?callback=cb&parameters=" + urllib.parse.quote("%%not-base64")
COUNT_SCRIPT = """
threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) busy = 0 end
function response(status, headers, body)
  if string.find(body, '"72"', 1, true) then busy = busy + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("busy") end
  io.write(string.format("Busy replies: %d\\n", total))
end
"""


def wait_for_port(port, seconds=60):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


class Service:
    def __init__(self, program, folder):
        self.home = tempfile.mkdtemp(dir=folder)
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.home + "/.config",
                   XDG_DATA_HOME=self.home + "/.local/share", XDG_RUNTIME_DIR=self.home)
        self.process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(PORT):
            raise RuntimeError(program + " does not listen")
        # Its start's trust work in the background: settled before the load.
        time.sleep(2)

    def bodies(self):
        out = {}
        for name, path in (("initialize", INITIALIZE), ("status", "/"), ("code 12", UNREADABLE)):
            out[name] = subprocess.run(["curl", "-sk", "https://127.0.0.1:%d%s" % (PORT, path)],
                                       capture_output=True).stdout
        return out

    def listener_ticks(self):
        with open("/proc/%d/task/%d/stat" % (self.process.pid, self.process.pid)) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def end(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def wrk(url, clients, script):
    output = subprocess.run(["wrk", "-t", str(min(clients, 4)), "-c", str(clients), "-d", "5s", "-s", script, url],
                            capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", output).group(1))
    busy = int(re.search(r"Busy replies: (\d+)", output).group(1))
    return rate, busy


def nginx(folder, bodies):
    root = folder + "/nginx"
    os.makedirs(root + "/www", exist_ok=True)
    os.makedirs(root + "/logs", exist_ok=True)
    for name, body in bodies.items():
        with open(root + "/www/" + name.replace(" ", "-"), "wb") as f:
            f.write(body)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root + "/leaf.key",
                    "-out", root + "/leaf.pem", "-days", "2", "-subj", "/CN=127.0.0.1"], capture_output=True,
                   check=True)
    with open(root + "/nginx.conf", "w") as conf:
        conf.write("user root;\nworker_processes auto;\npid %s/nginx.pid;\nerror_log %s/logs/error.log;\n"
                   "events { worker_connections 4096; }\nhttp {\n access_log off;\n keepalive_requests 1000000;\n"
                   " default_type text/plain;\n server {\n  listen 127.0.0.1:%d ssl;\n  ssl_certificate %s/leaf.pem;\n"
                   "  ssl_certificate_key %s/leaf.key;\n  ssl_protocols TLSv1.2 TLSv1.3;\n  location / { root %s/www; }\n"
                   " }\n}\n" % (root, root, NGINX_PORT, root, root, root))
    process = subprocess.Popen(["nginx", "-p", root, "-c", root + "/nginx.conf", "-g", "daemon off;"])
    if not wait_for_port(NGINX_PORT):
        raise RuntimeError("nginx does not listen")
    return process


REFUSED_FLOOD = """
import socket, sys
n = int(sys.argv[1])
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", %d))
    s.close()
""" % PORT


def refused_cost(service, connections=3000):
    """The listener's processor time per connection of another user (nobody), in microseconds."""
    before = service.listener_ticks()
    subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
                    REFUSED_FLOOD, str(connections)], check=True)
    time.sleep(0.5)
    ticks = service.listener_ticks() - before
    return ticks / os.sysconf("SC_CLK_TCK") * 1e6 / connections


def main():
    programs = {"new": sys.argv[1], "old": sys.argv[2]}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    folder = tempfile.mkdtemp(prefix="service-pair-")
    script = folder + "/count.lua"
    with open(script, "w") as f:
        f.write(COUNT_SCRIPT)
    first = Service(programs["new"], folder)
    bodies = first.bodies()
    first.end()
    server = nginx(folder, bodies)
    paths = {"initialize": INITIALIZE, "status": "/", "code 12": UNREADABLE}
    results = {}  # (build, what, clients) -> [rates], busy counts
    busy = {}
    refused = {"new": [], "old": []}
    print("load before: %s" % open("/proc/loadavg").read().strip(), flush=True)
    for round_number in range(rounds):
        for build in ("new", "old"):
            service = Service(programs[build], folder)
            for what, path in paths.items():
                for clients in CLIENTS:
                    rate, busy_count = wrk("https://127.0.0.1:%d%s" % (PORT, path), clients, script)
                    results.setdefault((build, what, clients), []).append(rate)
                    busy[(build, what, clients)] = busy.get((build, what, clients), 0) + busy_count
            refused[build].append(refused_cost(service))
            service.end()
        for what in paths:
            for clients in CLIENTS:
                rate, _ = wrk("https://127.0.0.1:%d/%s" % (NGINX_PORT, what.replace(" ", "-")), clients, script)
                results.setdefault(("nginx", what, clients), []).append(rate)
        print("round %d done, load %s" % (round_number + 1, open("/proc/loadavg").read().strip()), flush=True)
    server.terminate()
    server.wait()
    print("%-11s %7s %12s %12s %12s %8s %8s %8s %8s" % ("", "clients", "new req/s", "old req/s", "nginx req/s",
                                                         "new÷ngx", "old÷ngx", "new 72s", "old 72s"))
    for what in paths:
        for clients in CLIENTS:
            new = statistics.median(results[("new", what, clients)])
            old = statistics.median(results[("old", what, clients)])
            ref = statistics.median(results[("nginx", what, clients)])
            print("%-11s %7d %12.0f %12.0f %12.0f %8.2f %8.2f %8d %8d" % (
                what, clients, new, old, ref, new / ref, old / ref, busy[("new", what, clients)],
                busy[("old", what, clients)]))
    print("listener processor time per refused connection (3000 of another user): new %s us, old %s us" % (
        " / ".join("%.1f" % v for v in refused["new"]), " / ".join("%.1f" % v for v in refused["old"])))
    print("load after: %s" % open("/proc/loadavg").read().strip())
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
