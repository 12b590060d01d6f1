#pragma once

// The canonical text of a whole document read from its bytes in one pass, with no tree: what
// the tree canonicaliser (velk-xades-c14n.h, Printer::Raw) writes for the document the
// enveloped flow parses, when the digest starts before its document element and nothing is
// left out (the enveloped transform leaves out a signature the bytes do not hold yet).

#include <string_view>

#include <QByteArray>

namespace velk::kxsigner::xades::detail {

// SHA-256 (32 raw bytes) of that text. Only for bytes that passed the gate (parseDocument);
// the gate's refusals come first. Empty when it declines, for a document the tree path then
// signs as before: one with a document type declaration, a version other than 1.0, or an
// attribute named "xmlns..." that declares nothing (the tree's canonical form leaves it out).
QByteArray streamedDocumentDigest(std::string_view bytes);

// The text itself, for the same bytes; empty when it declines.
QByteArray streamedCanonicalText(std::string_view bytes);

} // namespace velk::kxsigner::xades::detail
