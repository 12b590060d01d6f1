#include "velk-log-values.h"

#include <algorithm>

#include <QChar>

#include "velk-utf8.h"

namespace velk::logging {

namespace {

// The code point of a well-formed sequence of the given length.
char32_t codePointOf(const unsigned char *sequence, std::size_t length)
{
    static const unsigned char LEAD_BITS[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    char32_t codePoint = sequence[0] & LEAD_BITS[length];
    for (std::size_t i = 1; i < length; ++i)
        codePoint = (codePoint << 6) | (sequence[i] & 0x3f);
    return codePoint;
}

// Written as the escapes of its bytes: the backslash (so that a value cannot pass for an escape),
// controls and line or paragraph separators (so that it cannot start a record of its own), and
// format, private-use and unassigned characters (so that no invisible character makes a value
// read as another: a byte-order mark before "initialize", a direction mark). Letters, marks,
// numbers, punctuation, symbols and spaces stay as they are.
bool writtenAsEscapes(char32_t codePoint)
{
    if (codePoint == U'\\')
        return true;
    switch (QChar::category(uint(codePoint))) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string loggableText(std::string_view value)
{
    static const char HEX[] = "0123456789ABCDEF";
    const auto *bytes = reinterpret_cast<const unsigned char *>(value.data());
    std::string text;
    text.reserve(std::min(value.size(), MAX_LOGGED_VALUE));
    for (std::size_t at = 0; at < value.size();) {
        // A character is written whole or not at all; a byte that starts none is one of its own.
        const std::size_t length = utf8SequenceLength(bytes, at, value.size());
        const std::size_t taken = length == 0 ? 1 : length;
        const bool escaped = length == 0 || writtenAsEscapes(codePointOf(bytes + at, length));
        // The sender chooses the size: the record holds what fits and says how long it was.
        if (text.size() + (escaped ? 4 * taken : taken) > MAX_LOGGED_VALUE)
            return text + cutMark(value.size());
        for (std::size_t i = at; i < at + taken; ++i) {
            if (escaped) {
                text += "\\x";
                text += HEX[bytes[i] >> 4];
                text += HEX[bytes[i] & 0x0f];
            } else {
                text += char(bytes[i]);
            }
        }
        at += taken;
    }
    return text;
}

std::string loggableText(const QByteArray &value)
{
    return loggableText(std::string_view(value.constData(), std::size_t(value.size())));
}

std::string loggableText(const QString &value)
{
    return loggableText(value.toUtf8());
}

std::string cutMark(std::size_t fullSize)
{
    return " [cut, " + std::to_string(fullSize) + " bytes]";
}

} // namespace velk::logging
