#pragma once

// The canonical text of one XML element and its SHA-256 digest, as every XAdES digest of
// this library is made (the reference data, xades:SignedProperties, ds:SignedInfo, the
// countersigned ds:SignatureValue).
//
// The text is Canonical XML 1.0 without comments of the element as it stands in the document
// the flow returns, which pugixml prints with one of two printers (Printer). Otherwise:
//   - the top element (the apex) carries every namespace in scope and the xml:* attributes of
//     its ancestors; below it a declaration is written where it changes what is in scope;
//   - attributes sorted by namespace URI (none first), then local name;
//   - CDATA sections as escaped text; comments dropped; processing instructions kept (their
//     CR LF and CR, which the parse keeps, as the line feed a reader reads);
//   - empty elements as start and end tag;
//   - escaping, text: & < > and CR (written as a reference by the flows' writer, so a reader
//     keeps it); attribute values: & < " TAB LF CR;
//   - a start node that is not an element (a whole document): processing instructions around
//     the document element kept, each on a line of its own; declaration, document type and
//     comments left out.
// Characters XML 1.0 does not allow (C0 controls other than TAB, LF, CR) are written as
// pugixml writes them, as two-digit decimal references.
//
// The text is streamed into the digest: no copy of the element is made, and nesting depth is
// bounded by memory only (the walk is iterative).

#include <string>

#include <QByteArray>

#include <pugixml.hpp>

namespace velk::kxsigner::xades {

constexpr const char *C14N_ALGORITHM = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";

// How the document the canonical text is taken from is printed, each flow choosing one:
//   Indented: pugixml's format_indent with no indentation, over a tree without whitespace-only
//     text; the line feeds that printer puts between nodes are text of that document and so
//     of the canonical form (one before a start tag, comment or processing instruction unless
//     it follows text or CDATA, one before an end tag unless it follows text or CDATA);
//   Raw: format_raw over a tree that holds every text node as given; inside the element the
//     canonical text has no line feeds but those of its text.
// Either way the line feed Canonical XML puts between the document element and a processing
// instruction outside it is written.
enum class Printer { Indented, Raw };

// The canonicaliser's options; a builder keeps one on its stack for one call.
struct C14NRules {
    // The canonicalisation method URI written into ds:CanonicalizationMethod.
    const char *algorithm = C14N_ALGORITHM;
    // The enveloped-signature transform: this element (the signature being made) is left
    // out. Null: nothing is left out.
    pugi::xml_node excluded;
    Printer printer = Printer::Indented;
};

// SHA-256 (32 raw bytes) of the canonical text of *node. When *node is not an element it is
// moved forward, in place, to its first following sibling that is an element (processing
// instructions passed on the way are kept in front of it). `document` is the document that
// holds the node (the namespaces in scope come from the node's own ancestors). An empty array when no element is found.
QByteArray canonicalizeAndCalculateTreeDigest(const pugi::xml_document *document, pugi::xml_node *node,
                                              C14NRules *rules);

// The canonical text itself (UTF-8), for the same arguments; empty when no element is found.
QByteArray canonicalText(const pugi::xml_document *document, pugi::xml_node *node, C14NRules *rules);

} // namespace velk::kxsigner::xades
