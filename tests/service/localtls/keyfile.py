#!/usr/bin/python3
"""Independent reader and writer of the local leaf key file (python3-cryptography).

keyfile.py decrypt KEYFILE MACHINE_ID_FILE            -> plain key on stdout
keyfile.py encrypt PLAIN MACHINE_ID_FILE IV_SIZE      -> key file on stdout (any nonce length)
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
import os

SUFFIX = b"|Zuvemtrax|HoxWarpi|jelQo|k8"


def key_for(machine_id_file, salt):
    with open(machine_id_file, "rb") as f:
        identifier = f.read().split(b"\n")[0].strip()
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000)
    return kdf.derive(identifier + SUFFIX)


def main():
    command = sys.argv[1]
    if command == "decrypt":
        with open(sys.argv[2], "rb") as f:
            doc = json.loads(f.read())
        assert doc["version"] == "TolvaneLocalTLSKeyV1", doc["version"]
        salt, iv, tag, cipher = (base64.b64decode(doc[k]) for k in ("salt", "iv", "tag", "cipher"))
        plain = AESGCM(key_for(sys.argv[3], salt)).decrypt(iv, cipher + tag, None)
        sys.stdout.buffer.write(plain)
    elif command == "encrypt":
        with open(sys.argv[2], "rb") as f:
            plain = f.read()
        salt = os.urandom(16)
        iv = os.urandom(int(sys.argv[4]))
        sealed = AESGCM(key_for(sys.argv[3], salt)).encrypt(iv, plain, None)
        doc = {
            "alg": "AES-256-GCM",
            "cipher": base64.b64encode(sealed[:-16]).decode(),
            "iv": base64.b64encode(iv).decode(),
            "kdf": "PBKDF2-HMAC-SHA256",
            "salt": base64.b64encode(salt).decode(),
            "tag": base64.b64encode(sealed[-16:]).decode(),
            "version": "TolvaneLocalTLSKeyV1",
        }
        sys.stdout.write(json.dumps(doc, separators=(",", ":")))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
