#!/usr/bin/python3
# Canonical XML 1.0 without comments (libxml2's canonicaliser, through lxml), of a whole
# document or of one element in it:
#   c14n-reference.py FILE [XPATH]  -> the canonical bytes on stdout
# The XPath selects by position (no prefixes). For an element lxml takes the namespaces in
# scope onto it but not the xml:* attributes of its ancestors; the tables keep those out.
import sys

from lxml import etree

document = etree.parse(sys.argv[1], etree.XMLParser(resolve_entities=False))
node = document.xpath(sys.argv[2])[0] if len(sys.argv) > 2 else document
sys.stdout.buffer.write(etree.tostring(node, method="c14n", exclusive=False, with_comments=False))
