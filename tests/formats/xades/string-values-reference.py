#!/usr/bin/python3
# The string value of every element outside ds:Signature (libxml2's reader, through lxml),
# with the text inside ds:Signature left out of its ancestors' values too:
#   string-values-reference.py FILE  -> a JSON list of [name, value] in document order
import json
import sys

from lxml import etree

NAMESPACES = {"ds": "http://www.w3.org/2000/09/xmldsig#"}

document = etree.parse(sys.argv[1], etree.XMLParser(resolve_entities=False))
values = []
for element in document.xpath("//*[not(ancestor-or-self::ds:Signature)]", namespaces=NAMESPACES):
    text = element.xpath("descendant::text()[not(ancestor::ds:Signature)]", namespaces=NAMESPACES)
    values.append([element.tag, "".join(text)])
sys.stdout.write(json.dumps(values, ensure_ascii=False))
