// JSON text from outside read as a document, refusing what the toolkit's parser would mishandle.

#include "velk-json-text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "velk-commons.h"

namespace velk::json {

namespace {

// Qt's parser refuses deeper nesting itself.
constexpr std::size_t MAX_NESTING = 1024;

// U+FEFF in UTF-8, and the escape a string opening with it is handed to the toolkit with.
constexpr char MARK[] = "\xEF\xBB\xBF";
constexpr std::size_t MARK_SIZE = sizeof MARK - 1;
constexpr char MARK_ESCAPE[] = "\\ufeff";
constexpr std::size_t MARK_ESCAPE_SIZE = sizeof MARK_ESCAPE - 1;

// The place after the closing quote of the string whose text starts at `at` (or the end).
std::size_t stringEnd(const char *data, std::size_t size, std::size_t at)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    for (;;) {
        at = asciiRunEnd(bytes, at, size, '"', '\\');
        if (at >= size)
            return size;
        if (bytes[at] == '"')
            return at + 1;
        at += bytes[at] == '\\' ? 2 : 1;
    }
}

// One step of reading the text exactly from `at`: the bytes taken, or 0 where the text cannot
// be read exactly (not well-formed UTF-8, or a \u escape of a surrogate out of its high-low
// pair). Raw characters never give a lone surrogate once the bytes are well-formed, so the
// escapes are the only other way to one; reading them in the text spares a copy of each
// parsed value (the PIN among them). *highPending: the last step read the escape of a high
// surrogate.
std::size_t exactStep(const unsigned char *text, std::size_t size, std::size_t at, bool *highPending)
{
    if (text[at] == '\\' && at + 1 < size && text[at + 1] == 'u') {
        std::uint32_t unit = 0;
        std::size_t digits = 0;
        for (; digits < 4 && at + 2 + digits < size && hexValue(char(text[at + 2 + digits])) >= 0; ++digits)
            unit = unit * 16 + std::uint32_t(hexValue(char(text[at + 2 + digits])));
        if (digits < 4) // not an escape the toolkit accepts: the parse fails on it
            return 2;
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (*highPending != low)
            return 0;
        *highPending = high;
        return 6;
    }
    if (*highPending)
        return 0;
    // A backslash outside a string is a parse error of its own.
    if (text[at] == '\\')
        return at + 1 < size && text[at + 1] < 0x80 ? 2 : 1;
    return utf8SequenceLength(text, at, size);
}

// stringEnd, reading the string exactly on the way; false at a fault. A well-formed sequence
// holds no quote or backslash, so the string ends where stringEnd says.
bool exactStringEnd(const unsigned char *text, std::size_t size, std::size_t *at, bool *highPending)
{
    std::size_t place = *at;
    for (;;) {
        if (!*highPending)
            place = asciiRunEnd(text, place, size, '"', '\\');
        if (place >= size)
            break;
        if (text[place] == '"' && !*highPending) {
            ++place;
            break;
        }
        const std::size_t step = exactStep(text, size, place, highPending);
        if (step == 0)
            return false;
        place += step;
    }
    *at = std::min(place, size);
    return true;
}

bool opensWithMark(const char *data, std::size_t size, std::size_t at)
{
    return size - at >= MARK_SIZE && std::memcmp(data + at, MARK, MARK_SIZE) == 0;
}

// The UTF-16 units a string of the text stands for, escapes read, from its first byte to its
// closing quote. UTF-8 is read leniently: a text that is not well-formed fails the parse anyway.
class Units {
public:
    Units(const char *data, std::size_t size, std::size_t at) : data_(data), size_(size), at_(at) {}

    // The next unit, or -1 at the closing quote or the end of the text.
    long next()
    {
        if (low_ != 0) {
            const long unit = low_;
            low_ = 0;
            return unit;
        }
        if (at_ >= size_ || data_[at_] == '"')
            return -1;
        const auto lead = static_cast<unsigned char>(data_[at_++]);
        if (lead == '\\')
            return escaped();
        if (lead < 0x80)
            return lead;
        const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        std::uint32_t point = lead & (0x3Fu >> more);
        for (int i = 0; i < more && at_ < size_ && (static_cast<unsigned char>(data_[at_]) & 0xC0) == 0x80; ++i)
            point = point << 6 | (static_cast<unsigned char>(data_[at_++]) & 0x3F);
        if (point < 0x10000)
            return long(point);
        point -= 0x10000;
        low_ = long(0xDC00 + (point & 0x3FF));
        return long(0xD800 + ((point >> 10) & 0x3FF));
    }

private:
    long escaped()
    {
        if (at_ >= size_)
            return -1;
        const char escape = data_[at_++];
        if (escape == 'u') {
            long unit = 0;
            for (int digit = 0; digit < 4 && at_ < size_ && hexValue(data_[at_]) >= 0; ++digit, ++at_)
                unit = unit * 16 + hexValue(data_[at_]);
            return unit;
        }
        static const char FROM[] = "bfnrt";
        static const char TO[] = "\b\f\n\r\t";
        const char *const known = escape != '\0' ? std::strchr(FROM, escape) : nullptr;
        return static_cast<unsigned char>(known ? TO[known - FROM] : escape);
    }

    const char *data_;
    std::size_t size_;
    std::size_t at_;
    long low_ = 0; // the low surrogate still to give of a character above U+FFFF
};

int compareKeys(const char *data, std::size_t size, std::uint32_t a, std::uint32_t b)
{
    Units left(data, size, a);
    Units right(data, size, b);
    for (;;) {
        const long l = left.next();
        const long r = right.next();
        if (l != r)
            return l < r ? -1 : 1;
        if (l < 0)
            return 0;
    }
}

// True when no two of the keys from `first` on (where each starts in the text) read the same;
// they are left sorted.
bool distinct(const char *data, std::size_t size, std::vector<std::uint32_t> *keys, std::size_t first)
{
    const auto from = keys->begin() + std::ptrdiff_t(first);
    std::sort(from, keys->end(),
              [&](std::uint32_t a, std::uint32_t b) { return compareKeys(data, size, a, b) < 0; });
    return std::adjacent_find(from, keys->end(), [&](std::uint32_t a, std::uint32_t b) {
               return compareKeys(data, size, a, b) == 0;
           }) == keys->end();
}

enum class Keys { Readable, TooMany, GivenTwice };

struct Survey {
    Keys keys = Keys::Readable;
    std::size_t marks = 0; // strings that open with a raw U+FEFF
    bool exact = true;     // the text reads exactly (asked for only)
};

// The keys of the text and its strings that open with a U+FEFF and, with `exactly`, whether the
// text reads exactly, all in one pass. Only where the keys of the objects open at once start is
// held; the count stops at the first key past the limit. A text that cannot be read exactly is
// told so whatever its keys: the rest of the text is still read for that once the keys are
// decided.
Survey survey(const char *data, std::size_t size, std::size_t keyLimit, bool exactly)
{
    struct Frame {
        bool object;
        bool expectsKey;
        std::size_t firstKey; // in `keys`
    };
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    std::vector<Frame> frames;
    std::vector<std::uint32_t> keys;
    std::size_t given = 0;
    bool surveying = true; // the keys are still to decide
    bool highPending = false;
    // Read exactly up to here. Outside strings a backslash takes the next byte with it for
    // that reading but not for the keys, as the toolkit's parse ends there anyway.
    std::size_t exactTo = 0;
    Survey found;
    // Records what the keys are; true when the survey ends there (with `exactly` the rest of the
    // text is still read, for its bytes alone).
    const auto decided = [&](Keys keysFound) {
        found.keys = keysFound;
        surveying = false;
        frames = {};
        keys = {};
        return !exactly;
    };
    std::size_t at = 0;
    while (at < size) {
        const unsigned char c = bytes[at];
        if (c == '"') {
            if (exactly && at >= exactTo && highPending) {
                found.exact = false;
                return found;
            }
            if (surveying) {
                found.marks += opensWithMark(data, size, at + 1);
                if (!frames.empty() && frames.back().object && frames.back().expectsKey) {
                    if (++given > keyLimit && decided(Keys::TooMany))
                        return found;
                    if (surveying) {
                        keys.push_back(std::uint32_t(at + 1));
                        frames.back().expectsKey = false;
                    }
                }
            }
            ++at;
            if (!exactly) {
                at = stringEnd(data, size, at);
            } else if (!exactStringEnd(bytes, size, &at, &highPending)) {
                found.exact = false;
                return found;
            }
            continue;
        }
        if (exactly && at >= exactTo && (c >= 0x80 || c == '\\' || highPending)) {
            const std::size_t step = exactStep(bytes, size, at, &highPending);
            if (step == 0) {
                found.exact = false;
                return found;
            }
            exactTo = at + step;
            if (c >= 0x80) {
                at += step;
                continue;
            }
        }
        if (!surveying) {
            ++at;
            continue;
        }
        if (c == '{' || c == '[') {
            if (frames.size() == MAX_NESTING && decided(Keys::Readable))
                return found;
            if (surveying)
                frames.push_back({c == '{', c == '{', keys.size()});
        } else if (c == '}' || c == ']') {
            if (frames.empty()) { // not JSON: the parse stops here
                if (decided(Keys::Readable))
                    return found;
            } else if (frames.back().object && !distinct(data, size, &keys, frames.back().firstKey)) {
                if (decided(Keys::GivenTwice))
                    return found;
            } else {
                keys.resize(frames.back().firstKey);
                frames.pop_back();
            }
        } else if (c == ',' && !frames.empty() && frames.back().object) {
            frames.back().expectsKey = true;
        }
        ++at;
    }
    found.exact = !highPending;
    return found;
}

// The text with each string that opens with a raw U+FEFF opening with its escape instead: the
// toolkit keeps every character of a string that holds an escape.
QByteArray withMarksEscaped(const char *data, std::size_t size, std::size_t marks)
{
    QByteArray escaped;
    escaped.reserve(int(size + marks * (MARK_ESCAPE_SIZE - MARK_SIZE)));
    std::size_t at = 0;
    while (at < size) {
        const void *const quote = std::memchr(data + at, '"', size - at);
        const std::size_t open = quote ? std::size_t(static_cast<const char *>(quote) - data) + 1 : size;
        escaped.append(data + at, int(open - at));
        at = open;
        if (opensWithMark(data, size, at)) {
            escaped.append(MARK_ESCAPE, int(MARK_ESCAPE_SIZE));
            at += MARK_SIZE;
        }
        const std::size_t end = at < size ? stringEnd(data, size, at) : size;
        escaped.append(data + at, int(end - at));
        at = end;
    }
    return escaped;
}

} // namespace

namespace {

QJsonDocument parse(const QByteArray &text, std::size_t keyLimit, bool exactly, QJsonParseError *error)
{
    const char *const data = text.constData();
    const auto size = std::size_t(text.size());
    const Survey found = survey(data, size, keyLimit, exactly);
    const bool tooLarge = found.marks > (std::size_t(INT_MAX) - size) / (MARK_ESCAPE_SIZE - MARK_SIZE);
    if (!found.exact || found.keys != Keys::Readable || tooLarge) {
        error->offset = 0;
        error->error = !found.exact                     ? QJsonParseError::IllegalUTF8String
                       : found.keys == Keys::GivenTwice ? QJsonParseError::IllegalValue
                                                        : QJsonParseError::DocumentTooLarge;
        return QJsonDocument();
    }
    if (found.marks == 0)
        return QJsonDocument::fromJson(text, error);
    // The copy holds every value of the text, a PIN among them: it is cleared before it goes.
    QByteArray escaped = withMarksEscaped(data, size, found.marks);
    const QJsonDocument document = QJsonDocument::fromJson(escaped, error);
    OPENSSL_cleanse(escaped.data(), std::size_t(escaped.size()));
    return document;
}

} // namespace

bool topLevelString(const char *data, std::size_t size, const char *key, std::size_t *from, std::size_t *to)
{
    const std::size_t keySize = std::strlen(key);
    const auto blanksEnd = [&](std::size_t at) {
        while (at < size && (data[at] == ' ' || data[at] == '\t' || data[at] == '\n' || data[at] == '\r'))
            ++at;
        return at;
    };
    std::size_t at = blanksEnd(0);
    if (at == size || data[at] != '{')
        return false;
    ++at;
    std::size_t depth = 1;
    bool expectsKey = true;
    while (at < size && depth > 0) {
        const char c = data[at];
        if (c == '"') {
            const std::size_t end = stringEnd(data, size, at + 1);
            if (depth == 1 && expectsKey) {
                expectsKey = false;
                const bool named = end - at == keySize + 2 && std::memcmp(data + at + 1, key, keySize) == 0;
                std::size_t value = blanksEnd(end);
                if (named && value < size && data[value] == ':') {
                    value = blanksEnd(value + 1);
                    if (value == size || data[value] != '"')
                        return false;
                    // Closed: stringEnd stopped after a quote other than the opening one.
                    const std::size_t valueEnd = stringEnd(data, size, value + 1);
                    if (valueEnd < value + 2 || data[valueEnd - 1] != '"')
                        return false;
                    *from = value + 1;
                    *to = valueEnd - 1;
                    return true;
                }
            }
            at = end;
            continue;
        }
        if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']')
            --depth;
        else if (c == ',' && depth == 1)
            expectsKey = true;
        ++at;
    }
    return false;
}

QJsonDocument parseText(const QByteArray &text, std::size_t keyLimit, QJsonParseError *error)
{
    return parse(text, keyLimit, false, error);
}

QJsonDocument parseExactText(const QByteArray &text, std::size_t keyLimit, QJsonParseError *error)
{
    return parse(text, keyLimit, true, error);
}

} // namespace velk::json
