#pragma once

// The document a XAdES flow returns, kept as pieces written one after the other: spans of the
// bytes that were sent, shared with the caller's array and never copied, and texts the flow
// wrote (a declaration, a signature, an end tag). A reply encodes the pieces as they stand.

#include <deque>
#include <string_view>
#include <vector>

#include <QByteArray>

namespace velk::kxsigner::xades {

struct SignedDocument {
    QByteArray sent;                        // shares the caller's bytes; never written to
    std::deque<QByteArray> written;         // the flow's own texts (a deque: they stay in place)
    std::vector<std::string_view> pieces;   // in order; into `sent` or `written`
};

// Adds the span [at, at + size) of the bytes sent; `sent` is shared on the first call.
void appendSent(SignedDocument *document, const QByteArray &sent, qint64 at, qint64 size);

// Adds a text of the flow's own.
void appendWritten(SignedDocument *document, QByteArray text);

// Bytes of all pieces together.
qint64 sizeOf(const SignedDocument &document);

// The pieces joined in one array; empty when they do not fit one.
QByteArray joined(const SignedDocument &document);

} // namespace velk::kxsigner::xades
