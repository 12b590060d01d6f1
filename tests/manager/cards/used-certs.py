#!/usr/bin/env python3
"""Independent view of the used-certificate store, with python3-cryptography.

  used-certs.py decrypt SETTINGS_FILE COMPUTER_ID   the stored object as JSON (exit 2: no value)
  used-certs.py encrypt COMPUTER_ID HEX_PLAINTEXT   a settings value holding these bytes
  used-certs.py payload SETTINGS_FILE COMPUTER_ID   the upload body for the pending records
  used-certs.py fields DER_FILE                     what a record takes from the certificate
"""

import base64
import configparser
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.x509.oid import NameOID

PEPPER = b"QOLMAVUTZ_DRIBNOWAK_H4_SUNTIL_5e0a7c6f"
PREFIX = "VELK1:"


def key(computer_id, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000)
    return kdf.derive(PEPPER + b"|" + computer_id.encode("utf-8"))


def stored_value(settings_file):
    parser = configparser.RawConfigParser()
    parser.optionxform = str
    parser.read(settings_file)
    value = parser.get("telemetry", "used_certs_enc", fallback=None)
    if value and len(value) >= 2 and value[0] == '"' and value[-1] == '"':
        value = value[1:-1]
    return value


def decrypt(settings_file, computer_id):
    value = stored_value(settings_file)
    if not value:
        sys.exit(2)
    assert value.startswith(PREFIX), value
    data = base64.b64decode(value[len(PREFIX):], validate=True)
    salt, iv, rest = data[:16], data[16:28], data[28:]
    plain = AESGCM(key(computer_id, salt)).decrypt(iv, rest, None)  # rest = ciphertext | tag
    return json.loads(plain.decode("utf-8"))


def encrypt(computer_id, plain):
    salt, iv = os.urandom(16), os.urandom(12)
    sealed = AESGCM(key(computer_id, salt)).encrypt(iv, plain, None)
    return PREFIX + base64.b64encode(salt + iv + sealed).decode("ascii")


def iso(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def fields(der_file):
    with open(der_file, "rb") as f:
        certificate = x509.load_der_x509_certificate(f.read())
    serial = certificate.serial_number.to_bytes((certificate.serial_number.bit_length() + 7) // 8 or 1, "big")
    issuer = certificate.issuer.get_attributes_for_oid(NameOID.COMMON_NAME)
    return {
        "serialNumber": ":".join("%02X" % b for b in serial),
        "caName": issuer[0].value if issuer else "",
        "notBeforeUtc": iso(certificate.not_valid_before),
        "notAfterUtc": iso(certificate.not_valid_after),
    }


def main():
    command = sys.argv[1]
    if command == "decrypt":
        out = json.dumps(decrypt(sys.argv[2], sys.argv[3]), ensure_ascii=False, sort_keys=True)
    elif command == "encrypt":
        out = encrypt(sys.argv[2], bytes.fromhex(sys.argv[3]))
    elif command == "payload":
        records = decrypt(sys.argv[2], sys.argv[3])
        pending = [records[k] for k in sorted(records) if records[k].get("syncPending") is True]
        out = json.dumps({"computerID": sys.argv[3], "records": pending},
                         ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    elif command == "fields":
        out = json.dumps(fields(sys.argv[2]), sort_keys=True)
    else:
        sys.exit("unknown command " + command)
    sys.stdout.write(out)


if __name__ == "__main__":
    main()
