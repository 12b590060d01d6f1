#!/usr/bin/python3
# Every ds:X509IssuerName of a signed document read as an RFC 4514 string by python3-cryptography
# with no table of names of its own, against the issuer of a certificate:
#   issuer-name-reference.py FILE CERTIFICATE.der  -> exit 0 when there is one or more and each
#   names that issuer; otherwise what differs on stdout
# The reader takes a "#hex" value as the bytes of a string; they are read here as the DER of the
# value, whose tag must be the certificate's.
import sys

from asn1crypto import core
from cryptography import x509
from lxml import etree


def der_values_read(name, text):
    rdns = []
    for rdn in name.rdns:
        attributes = []
        for attribute in rdn:
            if f"{attribute.oid.dotted_string}=#" in text:
                value = core.load(attribute.value.encode("utf-8"))
                attribute = x509.NameAttribute(attribute.oid, value.native)
                attribute.der_tag = value.tag
            attributes.append(attribute)
        rdns.append(x509.RelativeDistinguishedName(attributes))
    return x509.Name(rdns)


def der_tags(name):
    return {a.oid.dotted_string: a.der_tag for rdn in name.rdns for a in rdn if hasattr(a, "der_tag")}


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
        read = der_values_read(x509.Name.from_rfc4514_string(text), text)
    except ValueError as e:
        print(f"{text!r} is not an RFC 4514 string: {e}")
        failed = True
        continue
    if read != issuer:
        print(f"{text!r} reads as {read.rdns!r}, the issuer is {issuer.rdns!r}")
        failed = True
    for oid, tag in der_tags(read).items():
        stated = [a._type.value for a in issuer if a.oid.dotted_string == oid]
        if stated != [tag]:
            print(f"{text!r}: the value of {oid} is DER of tag {tag}, the issuer's is of {stated}")
            failed = True
sys.exit(1 if failed else 0)
