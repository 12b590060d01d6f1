#!/usr/bin/python3
"""Makes a self-signed test certificate with a chosen end of validity (python3-cryptography).

    make-certificate.py OUT_PREFIX SUBJECT_CN ISSUER_CN NOT_AFTER SERIAL [SUBJECT_SERIAL_NUMBER]

NOT_AFTER is "YYYY-MM-DDTHH:MM:SS" (UTC) or "+N"/"-N" seconds from now; the validity begins 400
days before the earlier of now and NOT_AFTER. SUBJECT_SERIAL_NUMBER (an identity number) goes
into the subject's serialNumber. Writes OUT_PREFIX.der (the certificate) and OUT_PREFIX.key (the
RSA private key, PEM).
"""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID


def main():
    prefix, subject_cn, issuer_cn, not_after, serial = sys.argv[1:6]
    subject = [x509.NameAttribute(NameOID.COMMON_NAME, subject_cn)]
    if len(sys.argv) > 6:
        subject.append(x509.NameAttribute(NameOID.SERIAL_NUMBER, sys.argv[6]))
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    if not_after[0] in "+-":
        end = now + datetime.timedelta(seconds=int(not_after))
    else:
        end = datetime.datetime.fromisoformat(not_after).replace(tzinfo=datetime.timezone.utc)
    start = min(now, end) - datetime.timedelta(days=400)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(x509.Name(subject))
        .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_cn)]))
        .public_key(key.public_key())
        .serial_number(int(serial))
        .not_valid_before(start)
        .not_valid_after(end)
        .sign(key, hashes.SHA256())
    )
    with open(prefix + ".der", "wb") as out:
        out.write(certificate.public_bytes(serialization.Encoding.DER))
    with open(prefix + ".key", "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                    serialization.NoEncryption()))


if __name__ == "__main__":
    main()
