#!/usr/bin/python3
# Every ds:X509IssuerName of a signed document read as an RFC 4514 string by python3-cryptography,
# against the issuer of a certificate:
#   issuer-name-reference.py FILE CERTIFICATE.der  -> exit 0 when there is one or more and each
#   names that issuer; otherwise what differs on stdout
import sys

from cryptography import x509
from cryptography.x509.oid import NameOID
from lxml import etree

# OpenSSL's short names outside RFC 4514's table.
OVERRIDES = {
    "serialNumber": NameOID.SERIAL_NUMBER,
    "emailAddress": NameOID.EMAIL_ADDRESS,
    "GN": NameOID.GIVEN_NAME,
    "SN": NameOID.SURNAME,
    "title": NameOID.TITLE,
}

document = etree.parse(sys.argv[1], etree.XMLParser(resolve_entities=False))
with open(sys.argv[2], "rb") as f:
    issuer = x509.load_der_x509_certificate(f.read()).issuer
texts = document.xpath("//ds:X509IssuerName/text()", namespaces={"ds": "http://www.w3.org/2000/09/xmldsig#"})
if not texts:
    print("no ds:X509IssuerName")
    sys.exit(1)
failed = False
for text in texts:
    try:
        read = x509.Name.from_rfc4514_string(text, OVERRIDES)
    except ValueError as e:
        print(f"{text!r} is not an RFC 4514 string: {e}")
        failed = True
        continue
    if read != issuer:
        print(f"{text!r} reads as {read.rdns!r}, the issuer is {issuer.rdns!r}")
        failed = True
sys.exit(1 if failed else 0)
