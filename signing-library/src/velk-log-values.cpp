/*
 * Turns a value into printable ASCII of bounded length for a log record, every overload ending in
 * the string_view one, so that a QString is escaped byte by byte of its UTF-8.
 */
#include "velk-log-values.h"

#include <algorithm>

namespace velk::logging {

std::string loggableText(std::string_view value)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(std::min(value.size(), MAX_LOGGED_VALUE));
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too: a literal \x0A in the value comes out as \x5Cx0A and
        // cannot be taken for an escaped line feed.
        const bool escaped = byte < 0x20 || byte >= 0x7f || byte == '\\';
        // The sender chooses the size: the record holds what fits and says how long it was.
        if (text.size() + (escaped ? 4 : 1) > MAX_LOGGED_VALUE)
            return text + cutMark(value.size());
        if (escaped) {
            text += "\\x";
            text += HEX[byte >> 4];
            text += HEX[byte & 0x0f];
        } else {
            text += c;
        }
    }
    return text;
}

std::string loggableText(const char *value)
{
    return loggableText(std::string_view(value ? value : ""));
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
