#!/usr/bin/env python3
"""A portal's key-pair reply and a certificate for that key (python3-cryptography):
    make-keypair.py OUT.json CKA_ID_HEX
OUT.json: {"keyPairReply": <the reply body>, "certFile": <Base64 DER>, "certificatePem": <PEM>}.
The certificate is issued by a throw-away CA; its subject carries an identity number.
"""
import base64
import datetime
import json
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

out, cka_id = sys.argv[1], bytes.fromhex(sys.argv[2])


def b64int(value):
    return base64.b64encode(value.to_bytes((value.bit_length() + 7) // 8, "big")).decode("ascii")


key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
numbers = key.private_numbers()
public = numbers.public_numbers
reply = {"isSuccess": True, "Data": {
    "CkaId": base64.b64encode(cka_id).decode("ascii"),
    "PublicKeyValues": {"Modulus": b64int(public.n), "Exponent": b64int(public.e)},
    "PrivKeyValues": {"PrimeQ": b64int(numbers.q), "PrimeP": b64int(numbers.p), "ExponentP": b64int(numbers.dmp1),
                      "ExponentQ": b64int(numbers.dmq1), "PrimeCoefficient": b64int(numbers.iqmp),
                      "PrimeModulus": b64int(public.n), "PublicExponent": b64int(public.e)}}}

ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Dunvale Test Issuing CA")])
subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Yeni Anahtar Sahibi"),
                     x509.NameAttribute(NameOID.SERIAL_NUMBER, "12345678950")])
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
certificate = (x509.CertificateBuilder().subject_name(subject).issuer_name(ca_name).public_key(key.public_key())
               .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
               .not_valid_after(now + datetime.timedelta(days=365)).sign(ca_key, hashes.SHA256()))
with open(out, "w") as f:
    json.dump({"keyPairReply": reply,
               "certFile": base64.b64encode(certificate.public_bytes(serialization.Encoding.DER)).decode("ascii"),
               "certificatePem": certificate.public_bytes(serialization.Encoding.PEM).decode("ascii")}, f)
