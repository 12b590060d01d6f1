#!/usr/bin/env python3
"""HTTPS stand-in for the maker's portal, on loopback, for tests.

    portal_stand_in.py FOLDER

Makes its TLS material in FOLDER at start (nothing is kept in the tree):
  ca.pem        the test CA that issued the server certificate (give it to the client)
  other-ca.pem  a CA that issued nothing here (a client trusting only it must refuse)
  server.pem    certificate for 127.0.0.1 and localhost, with server.key

Listens on 127.0.0.1 on a free port and writes the port number to FOLDER/port when ready.

Replies come from FOLDER/script.json, read at every request:
  {"/api/path": [{"status": 200, "body": "text", "stallMs": 0}, ...], ...}
Each request to a path takes the next reply of its list; the last one repeats. A reply
without "body" has an empty body; "stallMs" holds the connection silent that long before
answering; "holdFile" (an absolute path) holds it until that file is gone, at most a minute,
then answers all the same. A path without a script gets 404 with an empty body. Writing a new script starts
every list from its beginning. A reply with "issueForPublicKey": true answers instead with a
certificate from the test CA (ca.pem) for the request's "publicKeyDerBase64", its subject
carrying the request's "identityNumber": {"isSuccess": true, "Data": {"certFile": Base64 DER}}.

Ends by itself when the process that started it is gone, so a test that crashed leaves no
server (nor the files it would hold) behind.

Every request is appended, when it has been read whole, to FOLDER/requests.jsonl as one JSON
object: method, path (with query), headers (list of [name, value] in order), and the body in
Base64 ("bodyBase64").
"""

import base64
import datetime
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

HOLD_LIMIT_SECONDS = 60.0
MAX_BODY = 8 * 1024 * 1024


def openssl(*arguments, cwd):
    subprocess.run(["openssl", *arguments], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_tls_material(folder):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca_extensions = ["-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
    for name, subject in (("ca", "/CN=Tolvane Test Portal CA"), ("other-ca", "/CN=Unrelated Test CA")):
        openssl("req", "-x509", *ec, "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
                "-subj", subject, *ca_extensions, cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as extensions:
        extensions.write("basicConstraints=CA:FALSE\n"
                         "keyUsage=critical,digitalSignature,keyEncipherment\n"
                         "extendedKeyUsage=serverAuth\n"
                         "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=folder)


def issue_for_public_key(folder, request_body):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.x509.oid import NameOID
    request = json.loads(request_body)
    public_key = serialization.load_der_public_key(base64.b64decode(request["publicKeyDerBase64"]))
    with open(os.path.join(folder, "ca.pem"), "rb") as f:
        ca = x509.load_pem_x509_certificate(f.read())
    with open(os.path.join(folder, "ca.key"), "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), password=None)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Yenilenen Sahip"),
                         x509.NameAttribute(NameOID.SERIAL_NUMBER, request.get("identityNumber") or "0")])
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    certificate = (x509.CertificateBuilder().subject_name(subject).issuer_name(ca.subject)
                   .public_key(public_key).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=365))
                   .add_extension(x509.KeyUsage(True, True, False, False, False, False, False, False, False),
                                  critical=True)
                   .sign(ca_key, hashes.SHA256()))
    der = certificate.public_bytes(serialization.Encoding.DER)
    return json.dumps({"isSuccess": True, "Data": {"certFile": base64.b64encode(der).decode("ascii")}}).encode()


class Script:
    def __init__(self, folder):
        self.path = os.path.join(folder, "script.json")
        self.lock = threading.Lock()
        self.text = None
        self.taken = {}

    def next_reply(self, path):
        with self.lock:
            try:
                with open(self.path) as f:
                    text = f.read()
            except FileNotFoundError:
                text = "{}"
            if text != self.text:
                self.text = text
                self.taken = {}
            path = path.split("?", 1)[0]
            replies = json.loads(text).get(path)
            if not replies:
                return {"status": 404}
            index = self.taken.get(path, 0)
            self.taken[path] = index + 1
            return replies[min(index, len(replies) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        sys.stderr.write("portal-stand-in: " + (format % args) + "\n")

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            self.send_error(413)
            return
        body = self.rfile.read(length)
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "bodyBase64": base64.b64encode(body).decode("ascii"),
        }
        server = self.server
        with server.log_lock:
            with open(server.log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")
        reply = server.script.next_reply(self.path)
        stall = reply.get("stallMs", 0)
        if stall:
            time.sleep(stall / 1000.0)
        hold = reply.get("holdFile")
        if hold:
            # released by the test; bounded, so that a test that never lets go still ends
            deadline = time.monotonic() + HOLD_LIMIT_SECONDS
            while os.path.exists(hold) and time.monotonic() < deadline:
                time.sleep(0.01)
        payload = reply.get("body", "").encode("utf-8")
        if reply.get("issueForPublicKey"):
            payload = issue_for_public_key(server.folder, body)
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def end_with_parent():
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    end_with_parent()
    folder = os.path.abspath(sys.argv[1])
    make_tls_material(folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.script = Script(folder)
    server.folder = folder
    server.log_path = os.path.join(folder, "requests.jsonl")
    server.log_lock = threading.Lock()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    # The handshake happens on the connection's own thread, so a silent client blocks nobody.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    temporary = os.path.join(folder, "port.tmp")
    with open(temporary, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(temporary, os.path.join(folder, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
