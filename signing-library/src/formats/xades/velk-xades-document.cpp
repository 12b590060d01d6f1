// The returned document as pieces.

#include "velk-xades-document.h"

#include <limits>
#include <utility>

namespace velk::kxsigner::xades {

// The signed document is kept as a list of views, in output order, into the bytes sent and into
// text made while signing, so the input need not be copied until joined() flattens it.
void appendSent(SignedDocument *document, const QByteArray &sent, qint64 at, qint64 size)
{
    // Only the first array passed is kept, so each later call must give offsets into those same
    // bytes.
    if (document->sent.isNull())
        document->sent = sent;
    if (size > 0)
        document->pieces.emplace_back(document->sent.constData() + at, std::size_t(size));
}

void appendWritten(SignedDocument *document, QByteArray text)
{
    if (text.isEmpty())
        return;
    // The view is taken from the stored array, since the move has emptied the parameter.
    document->written.push_back(std::move(text));
    document->pieces.emplace_back(document->written.back().constData(), std::size_t(document->written.back().size()));
}

qint64 sizeOf(const SignedDocument &document)
{
    qint64 size = 0;
    for (const std::string_view &piece : document.pieces)
        size += qint64(piece.size());
    return size;
}

QByteArray joined(const SignedDocument &document)
{
    const qint64 size = sizeOf(document);
    QByteArray text;
    // Empty also means too large for an int length; sizeOf() tells the two apart.
    if (size >= qint64(std::numeric_limits<int>::max()))
        return text;
    text.reserve(int(size));
    for (const std::string_view &piece : document.pieces)
        text.append(piece.data(), int(piece.size()));
    return text;
}

} // namespace velk::kxsigner::xades
