#pragma once

// DER on hexadecimal text with one large run of content octets kept as bytes until the text is
// written out, so that content of any size is turned into hexadecimal digits once, straight
// into the output.

#include <cstdint>
#include <string>

#include <QByteArray>
#include <QString>

#include "velk-cades.h"

namespace velk::kxsigner::cades::detail {

struct HexParts {
    std::string head;  // hexadecimal digits before the bulk
    QByteArray bulk;   // octets written as lower-case hexadecimal between head and tail
    std::string tail;  // hexadecimal digits after the bulk

    uint64_t octets() const { return head.size() / 2 + uint64_t(bulk.size()) + tail.size() / 2; }
    uint64_t digits() const { return 2 * octets(); }

    void prepend(const QString &hex);
    void append(const QString &hex);
};

// Tag, definite length and the parts as content.
HexParts element(unsigned tag, HexParts content);

// Writes the whole text into *out, replacing what it held. Throws the int 12 when the text
// would not fit a byte array.
void render(const HexParts &parts, std::string *out);
void render(const HexParts &parts, QByteArray *out);
QString toText(const HexParts &parts);
// The DER bytes themselves, the bulk never written as digits: its buffer becomes the output
// (copied only when shared). Throws the int 12 when they would not fit a byte array.
void renderDer(HexParts parts, QByteArray *out);
// The same as pieces: the bulk's buffer becomes the content, never moved. Throws as renderDer.
DerPieces splitDer(HexParts parts);

// Lower-case hexadecimal of the bytes into `out`, which has room for 2 * length digits.
void writeLowerHex(const char *bytes, std::size_t length, char *out);

} // namespace velk::kxsigner::cades::detail
