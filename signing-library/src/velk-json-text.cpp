// JSON text from outside read as a document, refusing what the toolkit's parser would mishandle.

#include "velk-json-text.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <QString>

#include "velk-commons.h"

namespace velk::json {

namespace {

// Qt's parser refuses deeper nesting itself.
constexpr std::size_t MAX_NESTING = 1024;

// Reads the string whose opening quote is before `at`; returns the place after its closing
// quote (or the end). The text goes into `text` only when asked for: values (the PIN among
// them) are passed over, not copied.
std::size_t readString(const char *data, std::size_t size, std::size_t at, QString *text)
{
    std::size_t run = at; // the start of the raw bytes not yet taken into `text`
    const auto take = [&](std::size_t end) {
        if (text)
            text->append(QString::fromUtf8(data + run, int(end - run)));
    };
    while (at < size && data[at] != '"') {
        if (data[at] != '\\') {
            ++at;
            continue;
        }
        take(at);
        if (at + 1 >= size)
            return size;
        const char escape = data[at + 1];
        at += 2;
        if (escape == 'u') {
            std::uint32_t unit = 0;
            for (int digit = 0; digit < 4 && at < size && hexValue(data[at]) >= 0; ++digit, ++at)
                unit = unit * 16 + std::uint32_t(hexValue(data[at]));
            if (text)
                text->append(QChar(char16_t(unit)));
        } else if (text) {
            static const char FROM[] = "bfnrt";
            static const char TO[] = "\b\f\n\r\t";
            const char *const known = std::strchr(FROM, escape);
            text->append(QLatin1Char(escape != '\0' && known ? TO[known - FROM] : escape));
        }
        run = at;
    }
    take(at);
    return at < size ? at + 1 : size;
}

} // namespace

bool keysAreUnique(const char *data, std::size_t size)
{
    struct Frame {
        bool object;
        bool expectsKey;
        std::set<QString> keys;
    };
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at < size) {
        const char c = data[at];
        if (c == '"') {
            const bool key = !frames.empty() && frames.back().object && frames.back().expectsKey;
            QString text;
            at = readString(data, size, at + 1, key ? &text : nullptr);
            if (key) {
                if (!frames.back().keys.insert(text).second)
                    return false;
                frames.back().expectsKey = false;
            }
            continue;
        }
        if (c == '{' || c == '[') {
            if (frames.size() == MAX_NESTING)
                return true;
            frames.push_back({c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            if (frames.empty()) // not JSON: the parse stops here
                return true;
            frames.pop_back();
        } else if (c == ',' && !frames.empty() && frames.back().object) {
            frames.back().expectsKey = true;
        }
        ++at;
    }
    return true;
}

QJsonDocument parseText(const QByteArray &text, QJsonParseError *error)
{
    if (!keysAreUnique(text.constData(), std::size_t(text.size()))) {
        error->offset = 0;
        error->error = QJsonParseError::IllegalValue;
        return QJsonDocument();
    }
    return QJsonDocument::fromJson(text, error);
}

} // namespace velk::json
