#pragma once

// Documents a page may send to "signXaDES_BES_Enveloped" that must be refused with 51 before
// anything is built: not well-formed XML 1.0 with namespaces as libxml2 reads it, entities
// or attribute defaults a reader would apply but the signed form would not hold, NUL bytes,
// and shapes whose check alone would cost minutes. Shared by the library's, the service's
// and the host's tests.

#include <ostream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonObject>

#include "lazy-document.h"

namespace tolvane::test {

struct RefusedDocument {
    std::string name;
    LazyDocument document;
    bool counterSign;
    // A part of the one record that says why.
    std::string reason;
};

inline void PrintTo(const RefusedDocument &document, std::ostream *out)
{
    *out << document.name;
}

const std::vector<RefusedDocument> &refusedDocuments();

// The enveloped (or counter) signing request of a document; the token named need not exist,
// the answer comes before it is used.
QJsonObject refusedDocumentRequest(const RefusedDocument &document, const QString &transaction);

// What every such record starts with.
constexpr const char *DOCUMENT_REFUSAL_RECORD = "XaDES : The document is refused: ";

// One element with `attributes` attributes a0..., each declaring a namespace when `declared`.
QByteArray elementWithAttributes(int attributes, bool declared);

// `depth` nested elements, each declaring one namespace.
QByteArray nestedDeclarations(int depth);

} // namespace tolvane::test
