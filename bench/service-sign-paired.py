#!/usr/bin/env python3
"""A SoftHSM2 signature and a certificate listing through the service, this tree's against another
build's, paired: two networks of their own, each with its service (and its own copy of one SoftHSM2
token) and a client; the rounds take the two in turn, each request a new TCP connection, its TLS
handshake and the request: "listSignerCertificatesAsJSON", then a detached "signCAdES_BES" of 1 KiB.
Prints each request's medians and the median of the paired differences (other minus this).
Both trees must be configured with -DTOLVANE_TEST_SMARTCARD_CONFIG=ON ("softhsm2" names SoftHSM2).
Run as root (namespaces, another user):
  bench/service-sign-paired.py THIS_BUILD_TREE OTHER_BUILD_TREE [ROUNDS]"""
import base64
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

UID = 61023
LABEL = "Tolvane Bench"
PIN = "1234"
SERIAL = 0x5A102030

CLIENT = r'''
import base64, http.client, json, re, socket, ssl, sys, time
requests = json.loads(sys.argv[1])
paths = {name: "/?callback=cb&parameters=" + base64.b64encode(json.dumps(request).encode()).decode()
         for name, request in requests.items()}
context = ssl._create_unverified_context()
answered = re.compile(rb'"responseCode"\s*:\s*"0"')
def once(name):
    began = time.perf_counter()
    connection = http.client.HTTPSConnection("127.0.0.1", 16357, timeout=60, context=context)
    connection.request("GET", paths[name], headers={"Connection": "close"})
    body = connection.getresponse().read()
    connection.close()
    elapsed = time.perf_counter() - began
    if not answered.search(body):
        print("failed %s: %r" % (name, body[:200]), flush=True)
        sys.exit(1)
    return elapsed
for _ in range(600):
    try:
        socket.create_connection(("127.0.0.1", 16357), timeout=1).close()
        break
    except OSError:
        time.sleep(0.1)
for name in requests:
    once(name)  # the module host started, the token opened: not measured
print("ready", flush=True)
for line in sys.stdin:
    print("%.9f" % once(line.strip()), flush=True)
'''


def run(command, **keywords):
    return subprocess.run(command, check=True, capture_output=True, text=True, **keywords).stdout


def make_token(folder):
    """One SoftHSM2 token holding an RSA key and its certificate; returns its slot."""
    tokens = os.path.join(folder, "tokens")
    os.makedirs(tokens)
    conf = os.path.join(folder, "softhsm2.conf")
    write_conf(conf, tokens)
    environment = dict(os.environ, SOFTHSM2_CONF=conf)
    shown = run(["softhsm2-util", "--init-token", "--free", "--label", LABEL, "--so-pin", "12345678",
                 "--pin", PIN], env=environment)
    slot = int(re.search(r"reassigned to slot (\d+)", shown).group(1))
    key, certificate = os.path.join(folder, "key.pem"), os.path.join(folder, "certificate.pem")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate,
         "-days", "2", "-set_serial", str(SERIAL), "-subj", "/CN=Bench Signer/O=Tolvane Bench/C=TR",
         "-addext", "basicConstraints=critical,CA:FALSE",
         "-addext", "keyUsage=critical,digitalSignature,nonRepudiation"])
    objects = [("privkey", ["openssl", "pkey", "-in", key, "-outform", "DER"]),
               ("pubkey", ["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"]),
               ("cert", ["openssl", "x509", "-in", certificate, "-outform", "DER"])]
    for kind, export in objects:
        der = os.path.join(folder, kind + ".der")
        subprocess.run(export + ["-out", der], check=True, capture_output=True)
        run(["pkcs11-tool", "--module", "/usr/lib/softhsm/libsofthsm2.so", "--token-label", LABEL, "--login",
             "--pin", PIN, "--write-object", der, "--type", kind, "--id", "01", "--label", "signer"],
            env=environment)
    return slot


def write_conf(conf, tokens):
    with open(conf, "w") as written:
        written.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                      "slots.removable = false\nslots.mechanisms = ALL\n" % tokens)


def requests(slot):
    return {
        "list": {"action": "listSignerCertificatesAsJSON", "transactionUUID": "tx-list", "library": "softhsm2",
                 "slotId": str(slot)},
        "sign": {"action": "signCAdES_BES", "transactionUUID": "tx-sign", "jobUUID": "job-sign",
                 "library": "softhsm2", "slotId": str(slot), "pincode": PIN, "certSerialNumber": str(SERIAL),
                 "dataBase64": base64.b64encode(b"a" * 1024).decode(), "isAttached": False},
    }


def side(tree, folder, name, token_folder, slot):
    home = os.path.join(folder, name)
    # The side's own copy of the token, so that neither waits on the other's token files.
    shutil.copytree(os.path.join(token_folder, "tokens"), os.path.join(home, "tokens"))
    conf = os.path.join(home, "softhsm2.conf")
    write_conf(conf, os.path.join(home, "tokens"))
    for root, folders, files in os.walk(home):
        for entry in [root] + [os.path.join(root, f) for f in folders + files]:
            os.chown(entry, UID, UID)
    os.chmod(home, 0o700)
    user = "setpriv --reuid=%d --regid=%d --clear-groups " % (UID, UID)
    environment = "env HOME=%s XDG_RUNTIME_DIR=%s XDG_CONFIG_HOME=%s/.config XDG_DATA_HOME=%s/.local/share " \
                  "XDG_CACHE_HOME=%s/.cache SOFTHSM2_CONF=%s " % (home, home, home, home, home, conf)
    script = "ip link set lo up\n"
    script += environment + user + os.path.join(tree, "service/tolvane-service-macosx") + " >/dev/null 2>&1 &\n"
    script += "exec " + environment + user + "python3 -c " + shlex.quote(CLIENT) + " " + \
        shlex.quote(json.dumps(requests(slot))) + "\n"
    # A process namespace too: its first process's end ends the service and its module hosts.
    process = subprocess.Popen(["unshare", "-n", "-p", "--mount-proc", "--fork", "--kill-child", "bash", "-c", script],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().strip()
    if line != "ready":
        sys.exit("the %s tree's service: %s" % (name, line or "(it did not answer)"))
    return process


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    trees = {"this": os.path.abspath(sys.argv[1]), "other": os.path.abspath(sys.argv[2])}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    for tree in trees.values():
        for program in ("service/tolvane-service-macosx", "service/tolvane-pkcs11-host"):
            if not os.access(os.path.join(tree, program), os.X_OK):
                sys.exit("missing: " + os.path.join(tree, program))
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as folder:
        os.chmod(folder, 0o755)
        token_folder = os.path.join(folder, "token")
        slot = make_token(token_folder)
        sides = {name: side(tree, folder, name, token_folder, slot) for name, tree in trees.items()}
        times = {(name, request): [] for name in sides for request in ("list", "sign")}
        try:
            for _ in range(rounds):
                for request in ("list", "sign"):
                    for name, process in sides.items():
                        process.stdin.write(request + "\n")
                        process.stdin.flush()
                        line = process.stdout.readline().strip()
                        if not line.replace(".", "").isdigit():
                            sys.exit("the %s tree's service: %s" % (name, line or "(the client ended)"))
                        times[(name, request)].append(float(line))
        finally:
            for process in sides.values():
                process.stdin.close()
                process.wait()
    print("rounds %d, medians (ms); this %s, other %s" % (rounds, trees["this"], trees["other"]))
    for request, label in (("list", "listSignerCertificatesAsJSON"), ("sign", "signCAdES_BES detached 1 KiB")):
        ours, theirs = times[("this", request)], times[("other", request)]
        difference = statistics.median(b - a for a, b in zip(ours, theirs))
        print("%-30s this %8.3f  other %8.3f  paired (other - this) %+8.3f"
              % (label, statistics.median(ours) * 1000, statistics.median(theirs) * 1000, difference * 1000))


if __name__ == "__main__":
    main()
