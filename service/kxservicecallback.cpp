#include "kxservicecallback.h"

#include <algorithm>

#include "velk-logging.h"

namespace kxservice {

namespace {

bool identifierStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}

bool identifierPart(char c)
{
    return identifierStart(c) || (c >= '0' && c <= '9');
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

bool acceptableCallback(const QByteArray &callback)
{
    if (callback.isEmpty() || callback.size() > MAX_CALLBACK_SIZE)
        return false;
    const char *at = callback.constBegin();
    const char *const end = callback.constEnd();
    const auto identifier = [&at, end] {
        if (at == end || !identifierStart(*at))
            return false;
        while (++at != end && identifierPart(*at)) {
        }
        return true;
    };
    if (!identifier())
        return false;
    while (at != end) {
        if (*at == '.') {
            ++at;
            if (!identifier())
                return false;
        } else if (*at == '[') {
            const char *const digits = ++at;
            while (at != end && digit(*at))
                ++at;
            if (at == digits || at == end || *at != ']')
                return false;
            ++at;
        } else {
            return false;
        }
    }
    return true;
}

std::string loggableText(const QByteArray &bytes)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(std::min(std::size_t(bytes.size()), velk::logging::MAX_LOGGED_VALUE));
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const bool escaped = byte < 0x20 || byte >= 0x7f || byte == '\\';
        // A page chooses its address: the record holds what fits and says how long it was.
        if (text.size() + (escaped ? 4 : 1) > velk::logging::MAX_LOGGED_VALUE)
            return text + velk::logging::cutMark(std::size_t(bytes.size()));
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

} // namespace kxservice
