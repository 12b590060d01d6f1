// Reading a command request's decoded bytes as JSON, refusing text that cannot be read exactly.

#include "kxsigner-request-text.h"

#include <climits>
#include <cstdint>

#include <QByteArray>

#include "velk-commons.h"
#include "velk-json-text.h"

namespace velk::kxsigner::request {

namespace {

// True when the text is well-formed UTF-8 and each \u escape of a surrogate stands in a pair:
// a high one right before a low one. Raw characters never give a lone surrogate once the bytes
// are well-formed, so the escapes are the only other way to one; reading them in the text
// spares a copy of each parsed value (the PIN among them). A backslash outside a string is a
// parse error of its own.
bool readableExactly(const unsigned char *text, std::size_t size)
{
    bool highPending = false; // the last thing read was the escape of a high surrogate
    std::size_t at = 0;
    while (at < size) {
        if (text[at] == '\\' && at + 1 < size && text[at + 1] == 'u') {
            std::uint32_t unit = 0;
            std::size_t digits = 0;
            for (; digits < 4 && at + 2 + digits < size && hexValue(char(text[at + 2 + digits])) >= 0; ++digits)
                unit = unit * 16 + std::uint32_t(hexValue(char(text[at + 2 + digits])));
            if (digits < 4) { // not an escape Qt accepts: the parse fails on it
                at += 2;
                continue;
            }
            const bool high = unit >= 0xD800 && unit <= 0xDBFF;
            const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
            if (highPending != low)
                return false;
            highPending = high;
            at += 6;
            continue;
        }
        if (highPending)
            return false;
        if (text[at] == '\\') {
            at += at + 1 < size && text[at + 1] < 0x80 ? 2 : 1;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, at, size);
        if (length == 0)
            return false;
        at += length;
    }
    return !highPending;
}

} // namespace

QJsonDocument parseRequestText(const char *data, std::size_t size, QJsonParseError *error)
{
    if (size > std::size_t(INT_MAX)) {
        error->offset = 0;
        error->error = QJsonParseError::DocumentTooLarge;
        return QJsonDocument();
    }
    if (!readableExactly(reinterpret_cast<const unsigned char *>(data), size)) {
        error->offset = 0;
        error->error = QJsonParseError::IllegalUTF8String;
        return QJsonDocument();
    }
    return velk::json::parseText(QByteArray::fromRawData(data, int(size)), MAX_REQUEST_KEYS, error);
}

} // namespace velk::kxsigner::request
