#!/usr/bin/python3
# Where a signed document's signature stands and what a reference covers, as libxml2 reads it
# (through lxml):
#   signature-place.py FILE [MARK]
# prints the "mark" attribute of the first ds:Signature's parent element, and, with MARK, on a
# second line the Base64 SHA-256 of the Canonical XML 1.0 (no comments) of the element whose
# "mark" is MARK.
import base64
import hashlib
import sys

from lxml import etree

DS = "{http://www.w3.org/2000/09/xmldsig#}"
document = etree.parse(sys.argv[1], etree.XMLParser(resolve_entities=False))
signature = next(document.iter(DS + "Signature"))
print(signature.getparent().get("mark"))
if len(sys.argv) > 2:
    element = next(e for e in document.iter() if isinstance(e.tag, str) and e.get("mark") == sys.argv[2])
    canonical = etree.tostring(element, method="c14n", exclusive=False, with_comments=False)
    print(base64.b64encode(hashlib.sha256(canonical).digest()).decode())
