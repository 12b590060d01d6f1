#pragma once

// The canonical text of one XML element and its SHA-256 digest, as every XAdES digest of
// this library is made (the reference data, xades:SignedProperties, ds:SignedInfo, the
// countersigned ds:SignatureValue).
//
// The text is what pugixml prints (flag format_no_empty_element_tags, no indentation) for a
// copy of the element that keeps only elements and text, with:
//   - on the top element (the apex): the namespace declarations in scope, those of the
//     element and of all its ancestors (a nearer one replacing a farther one), used or not,
//     in byte order of the attribute name;
//   - below it: a declaration only where an element's prefix (or its own xmlns attributes)
//     has not been declared by a written ancestor; a prefix without a declaration takes its
//     URI from the document-wide prefix table, or the empty text;
//   - the other attributes sorted by qualified name in UTF-16 code-unit order;
//   - one line feed before each start tag (but not first and not after text) and before an
//     end tag that follows an element; no line feed at the end;
//   - processing instructions in front of a start node that is not an element kept before
//     the apex; the declaration, the document type and comments in front of it skipped;
//   - a carriage return (only possible inside text) written as a line feed, CR LF as one.
// Escaping, text: & < > and control characters other than tab, LF, CR as two-digit decimal
// references; attribute values: & < > " and every control character but tab likewise (LF as
// &#10;, CR as &#13;).
//
// The text is streamed into the digest: no copy of the element is made, and nesting depth is
// bounded by memory only (the walk is iterative).

#include <string>

#include <QByteArray>
#include <QMap>

#include <pugixml.hpp>

namespace velk::kxsigner::xades {

constexpr const char *C14N_ALGORITHM = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";

// The canonicaliser's options; a builder keeps one on its stack for one call.
struct C14NRules {
    // The canonicalisation method URI written into ds:CanonicalizationMethod.
    const char *algorithm = C14N_ALGORITHM;
    // Indentation text a tab or nothing; the canonical text is printed without indentation,
    // so it does not change the result.
    bool indentWithTab = true;
    // Prefix to namespace URI, filled by listNamespaces.
    QMap<std::string, std::string> namespaces;
    // The enveloped-signature transform: this element (the signature being made) is left out
    // and its parent ends with two line-feed texts instead. Null: nothing is left out.
    pugi::xml_node excluded;
};

// Adds the prefixed namespace declarations ("xmlns:p") of the node and of all its
// descendants, in document order, to the table; a later declaration of a prefix replaces an
// earlier one. Logs each as "Name: <prefix>, value: <uri>". Siblings are not visited.
void listNamespaces(QMap<std::string, std::string> *namespaces, const pugi::xml_node *node);

// SHA-256 (32 raw bytes) of the canonical text of *node. When *node is not an element it is
// moved forward, in place, to its first following sibling that is an element (processing
// instructions passed on the way are kept in front of it). `document` is the document that
// holds the node. An empty array when no element is found.
QByteArray canonicalizeAndCalculateTreeDigest(const pugi::xml_document *document, pugi::xml_node *node,
                                              C14NRules *rules);

// The canonical text itself (UTF-8), for the same arguments; empty when no element is found.
QByteArray canonicalText(const pugi::xml_document *document, pugi::xml_node *node, C14NRules *rules);

} // namespace velk::kxsigner::xades
