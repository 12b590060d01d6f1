/*
 * Checks a callback in one pass from left to right: the size, then an identifier, then "." parts
 * and "[digits]" indexes until the end. The first byte that fits neither form rejects the whole.
 */
#include "kxservicecallback.h"

namespace kxservice {

namespace {

bool identifierStart(char c)
{
    // Plain ASCII ranges, so the locale has no say and bytes of multi-byte characters fail.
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
            // Rejects "a[]" (no digits), "a[3" (text ends) and "a[3x]" (wrong byte).
            if (at == digits || at == end || *at != ']')
                return false;
            ++at;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace kxservice
