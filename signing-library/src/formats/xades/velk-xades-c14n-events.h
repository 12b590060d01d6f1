#pragma once

// The streamed canonical text of a whole document, written from the SAX2 events of the gate's
// own parse (checkWellFormed): one pass of libxml2 both checks the document and digests it.
// Only this library's sources see it (libxml2 is private to it).

#include <memory>
#include <string_view>

#include <QByteArray>

#include <libxml/parser.h>

namespace velk::kxsigner::xades::detail {

class StreamCanonicalizer {
public:
    // Into a SHA-256 digest (digest()), or into *text when given.
    explicit StreamCanonicalizer(QByteArray *text = nullptr);
    ~StreamCanonicalizer();
    StreamCanonicalizer(const StreamCanonicalizer &) = delete;
    StreamCanonicalizer &operator=(const StreamCanonicalizer &) = delete;

    // The parse's events, as libxml2's SAX2 handler gets them (attribute values as libxml2
    // hands them without entity replacement: a '&' as "&#38;").
    void startDocument(const xmlChar *version);
    void startElement(const xmlChar *localName, const xmlChar *prefix, int namespaceCount,
                      const xmlChar **namespaces, int attributeCount, int defaulted, const xmlChar **attributes);
    void endElement(const xmlChar *localName, const xmlChar *prefix);
    void text(const xmlChar *text, int length);
    void cdata(const xmlChar *text, int length);
    void comment();
    void processingInstruction(const xmlChar *target, const xmlChar *data);
    // What it does not write as the tree would: a document type, an entity, a parse given up.
    void decline();

    // True when the whole document was written and nothing declined.
    bool complete() const;
    // SHA-256 of the text; empty unless complete().
    QByteArray digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace velk::kxsigner::xades::detail
