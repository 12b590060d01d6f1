/*
 * Assembles DER from the inside out around one run of content octets that stays binary until the
 * output is written. Each wrapping puts its tag and length into the head, so the bulk is not moved
 * while the structure grows. The finished parts leave either as hexadecimal digits or as bytes,
 * and in the second case the bulk's buffer is handed on. Where the result is a byte array, its
 * size is checked in 64 bits before it is narrowed to int.
 */
#include "velk-cades-hex.h"

#include <cstring>
#include <limits>

#include "velk-asn1.h"
#include "velk-cades.h"

namespace velk::kxsigner::cades::detail {

namespace {

std::string latin1(const QString &hex)
{
    return hex.toLatin1().toStdString();
}

void writeParts(const HexParts &parts, char *buffer)
{
    std::memcpy(buffer, parts.head.data(), parts.head.size());
    buffer += parts.head.size();
    writeLowerHex(parts.bulk.constData(), std::size_t(parts.bulk.size()), buffer);
    buffer += 2 * std::size_t(parts.bulk.size());
    std::memcpy(buffer, parts.tail.data(), parts.tail.size());
}

} // namespace

void HexParts::prepend(const QString &hex)
{
    head.insert(0, latin1(hex));
}

// With no bulk the text joins the head and the order stays the same. The bulk must therefore be
// set before anything that follows it is appended.
void HexParts::append(const QString &hex)
{
    (bulk.isEmpty() ? head : tail) += latin1(hex);
}

HexParts element(unsigned tag, HexParts content)
{
    // The length is taken before the header goes in, and it counts octets: 600 digits of content
    // give a length of 300.
    content.head.insert(0, velk::encoding::intToHexStr(tag) + latin1(velk::asn1::integerTo7Bit(content.octets())));
    return content;
}

void writeLowerHex(const char *bytes, std::size_t length, char *out)
{
    static const char digits[] = "0123456789abcdef";
    const auto *in = reinterpret_cast<const unsigned char *>(bytes);
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 0x0F];
    }
}

void render(const HexParts &parts, std::string *out)
{
    out->clear();
    out->resize(parts.digits());
    writeParts(parts, &(*out)[0]);
}

void render(const HexParts &parts, QByteArray *out)
{
    if (parts.digits() > uint64_t(std::numeric_limits<int>::max()) - 64)
        throw ERROR_UNDEFINED_SIGNER_EXCEPTION;
    out->clear();
    out->resize(int(parts.digits()));
    writeParts(parts, out->data());
}

DerPieces splitDer(HexParts parts)
{
    if (parts.octets() > uint64_t(std::numeric_limits<int>::max()) - 64)
        throw ERROR_UNDEFINED_SIGNER_EXCEPTION;
    DerPieces pieces;
    pieces.head = QByteArray::fromHex(QByteArray::fromRawData(parts.head.data(), int(parts.head.size())));
    pieces.tail = QByteArray::fromHex(QByteArray::fromRawData(parts.tail.data(), int(parts.tail.size())));
    pieces.content = std::move(parts.bulk);
    parts.bulk = QByteArray();
    return pieces;
}

void renderDer(HexParts parts, QByteArray *out)
{
    // Taken now because the move below empties the parts.
    const uint64_t total = parts.octets();
    DerPieces pieces = splitDer(std::move(parts));
    const QByteArray &head = pieces.head;
    const QByteArray &tail = pieces.tail;
    // The content's own buffer becomes the output: held nowhere else, it grows in place and
    // the content moves up behind the head, so a large content is never held twice.
    QByteArray bytes = std::move(pieces.content);
    pieces.content = QByteArray();
    const int content = bytes.size();
    bytes.resize(int(total));
    char *at = bytes.data();
    // The ranges can overlap, hence memmove, and it runs before the head overwrites the first
    // content octets. With a head of 60 and a content of 1000, octets 0-999 move to 60-1059 and
    // the tail starts at 1060.
    std::memmove(at + head.size(), at, std::size_t(content));
    std::memcpy(at, head.constData(), std::size_t(head.size()));
    std::memcpy(at + head.size() + content, tail.constData(), std::size_t(tail.size()));
    *out = std::move(bytes);
}

QString toText(const HexParts &parts)
{
    QByteArray text;
    render(parts, &text);
    return QString::fromLatin1(text);
}

} // namespace velk::kxsigner::cades::detail
