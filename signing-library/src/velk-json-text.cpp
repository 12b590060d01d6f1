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
    while (at < size && data[at] != '"')
        at += data[at] == '\\' ? 2 : 1;
    return at < size ? at + 1 : size;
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
};

// The keys of the text and its strings that open with a U+FEFF. Only where the keys of the
// objects open at once start is held; the count stops at the first key past the limit.
Survey survey(const char *data, std::size_t size, std::size_t keyLimit)
{
    struct Frame {
        bool object;
        bool expectsKey;
        std::size_t firstKey; // in `keys`
    };
    std::vector<Frame> frames;
    std::vector<std::uint32_t> keys;
    std::size_t given = 0;
    Survey found;
    std::size_t at = 0;
    while (at < size) {
        const char c = data[at];
        if (c == '"') {
            found.marks += opensWithMark(data, size, at + 1);
            if (!frames.empty() && frames.back().object && frames.back().expectsKey) {
                if (++given > keyLimit) {
                    found.keys = Keys::TooMany;
                    return found;
                }
                keys.push_back(std::uint32_t(at + 1));
                frames.back().expectsKey = false;
            }
            at = stringEnd(data, size, at + 1);
            continue;
        }
        if (c == '{' || c == '[') {
            if (frames.size() == MAX_NESTING)
                return found;
            frames.push_back({c == '{', c == '{', keys.size()});
        } else if (c == '}' || c == ']') {
            if (frames.empty()) // not JSON: the parse stops here
                return found;
            if (frames.back().object && !distinct(data, size, &keys, frames.back().firstKey)) {
                found.keys = Keys::GivenTwice;
                return found;
            }
            keys.resize(frames.back().firstKey);
            frames.pop_back();
        } else if (c == ',' && !frames.empty() && frames.back().object) {
            frames.back().expectsKey = true;
        }
        ++at;
    }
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

QJsonDocument parseText(const QByteArray &text, std::size_t keyLimit, QJsonParseError *error)
{
    const char *const data = text.constData();
    const auto size = std::size_t(text.size());
    const Survey found = survey(data, size, keyLimit);
    const bool tooLarge = found.marks > (std::size_t(INT_MAX) - size) / (MARK_ESCAPE_SIZE - MARK_SIZE);
    if (found.keys != Keys::Readable || tooLarge) {
        error->offset = 0;
        error->error =
            found.keys == Keys::GivenTwice ? QJsonParseError::IllegalValue : QJsonParseError::DocumentTooLarge;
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

} // namespace velk::json
