#!/usr/bin/env python3
"""A self-signed test certificate (python3-cryptography) whose validity ends a given number of
days (and an hour) from now, which may be in the past:
    make-certificate.py OUT.der COMMON_NAME SERIAL DAYS
The issuer's and subject's common name is COMMON_NAME; the subject carries an identity number.
"""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

out, common_name, serial, days = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
key = ec.generate_private_key(ec.SECP256R1())
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name),
                  x509.NameAttribute(NameOID.SERIAL_NUMBER, "12345678950")])
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
end = now + datetime.timedelta(days=days, hours=1)
start = min(now, end) - datetime.timedelta(days=400)
certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
               .serial_number(serial).not_valid_before(start).not_valid_after(end)
               .sign(key, hashes.SHA256()))
with open(out, "wb") as f:
    f.write(certificate.public_bytes(serialization.Encoding.DER))
