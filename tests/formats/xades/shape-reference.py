#!/usr/bin/python3
# The largest shape counts of a document as libxml2 reads it (through lxml's parser target):
# attributes on one element (namespace declarations included), and namespace declarations on
# an element and its ancestors together:
#   shape-reference.py FILE  -> "ATTRIBUTES IN_SCOPE"
import sys

from lxml import etree


class Shape:
    def __init__(self):
        self.attributes = 0
        self.in_scope = 0
        self.declared = []  # declarations of each open element

    # nsmap: the declarations of this element only.
    def start(self, tag, attrib, nsmap):
        self.declared.append(len(nsmap))
        self.attributes = max(self.attributes, len(attrib) + len(nsmap))
        self.in_scope = max(self.in_scope, sum(self.declared))

    def end(self, tag):
        self.declared.pop()

    def close(self):
        return "%d %d" % (self.attributes, self.in_scope)


parser = etree.XMLParser(target=Shape(), resolve_entities=False, huge_tree=True)
print(etree.parse(sys.argv[1], parser))
