#!/usr/bin/python3
# Canonical XML 1.0 without comments (libxml2's canonicaliser), of a whole document or of one
# element in it:
#   c14n-reference.py FILE [XPATH]  -> the canonical bytes on stdout
# The XPath selects one element by position (no prefixes). The whole document goes through
# lxml. An element is canonicalised as the document subset that an XML-DSig reference to it
# makes (the element, its descendants, their attributes and namespace nodes), which is what
# carries the namespaces in scope and the xml:* attributes of its ancestors onto it; lxml
# serialises the element alone and drops the latter, so libxml2 is called directly for it.
import ctypes
import sys

from lxml import etree

XML_PARSE_NONET = 1 << 11
XML_PARSE_HUGE = 1 << 19


class XPathObject(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("nodesetval", ctypes.c_void_p)]


def element_subset(path, element):
    libxml2 = ctypes.CDLL("libxml2.so.2")
    libxml2.xmlReadFile.restype = ctypes.c_void_p
    libxml2.xmlReadFile.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    libxml2.xmlXPathNewContext.restype = ctypes.c_void_p
    libxml2.xmlXPathNewContext.argtypes = [ctypes.c_void_p]
    libxml2.xmlXPathEvalExpression.restype = ctypes.POINTER(XPathObject)
    libxml2.xmlXPathEvalExpression.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    libxml2.xmlC14NDocDumpMemory.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                             ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
    document = libxml2.xmlReadFile(path.encode(), None, XML_PARSE_NONET | XML_PARSE_HUGE)
    if not document:
        sys.exit("not parsed: " + path)
    context = libxml2.xmlXPathNewContext(document)
    below = element + "/descendant-or-self::node()"
    subset = libxml2.xmlXPathEvalExpression(("(%s | %s/@* | %s/namespace::*)" % (below, below, below)).encode(),
                                            context)
    if not subset or not subset.contents.nodesetval:
        sys.exit("nothing selected: " + element)
    text = ctypes.c_char_p()
    length = libxml2.xmlC14NDocDumpMemory(document, subset.contents.nodesetval, 0, None, 0, ctypes.byref(text))
    if length < 0:
        sys.exit("not canonicalised")
    return ctypes.string_at(text, length)


if len(sys.argv) > 2:
    sys.stdout.buffer.write(element_subset(sys.argv[1], sys.argv[2]))
else:
    document = etree.parse(sys.argv[1], etree.XMLParser(resolve_entities=False))
    sys.stdout.buffer.write(etree.tostring(document, method="c14n", exclusive=False, with_comments=False))
