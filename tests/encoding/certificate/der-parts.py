"""Prints the DER elements of a DER certificate as hex, read with asn1crypto."""
import sys

from asn1crypto import x509

certificate = x509.Certificate.load(open(sys.argv[1], "rb").read())
tbs = certificate["tbs_certificate"]
print("issuer=" + tbs["issuer"].dump().hex())
print("subject=" + tbs["subject"].dump().hex())
print("serial=" + tbs["serial_number"].dump().hex())
print("signature=" + certificate["signature_value"].native.hex())
