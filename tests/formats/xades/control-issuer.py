#!/usr/bin/python3
# A CA certificate whose name holds NUL, U+0001, CR and DEL in its values, which the openssl
# command line cannot be given, made by python3-cryptography over an existing key:
#   control-issuer.py KEY.pem CA.pem
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

with open(sys.argv[1], "rb") as f:
    key = serialization.load_pem_private_key(f.read(), password=None)
name = x509.Name([
    x509.NameAttribute(NameOID.COUNTRY_NAME, "TR"),
    x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Sifir\x00Kurum"),
    x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, "\x01Birim"),
    x509.NameAttribute(NameOID.LOCALITY_NAME, "Satir\rSonu"),
    x509.NameAttribute(NameOID.COMMON_NAME, "Silme\x7f CA"),
])
now = datetime.datetime.utcnow()
public = key.public_key()
certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(public)
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                            data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                            crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
               .sign(key, hashes.SHA256()))
with open(sys.argv[2], "wb") as f:
    f.write(certificate.public_bytes(serialization.Encoding.PEM))
