// Reading a command request's decoded bytes as JSON, refusing text that cannot be read exactly.

#include "kxsigner-request-text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <QByteArray>

#include <openssl/crypto.h>

#include "kxsigner-exact-base64.h"
#include "velk-commons.h"
#include "velk-json-text.h"
#include "velk-platform-memory.h"

namespace velk::kxsigner::request {

namespace {

constexpr char DATA_KEY[] = "dataBase64";
constexpr char PIN_KEY[] = "pincode";

// A part of the text left out of the parse: [from, to) between a value's quotes.
struct Cut {
    std::size_t from = 0;
    std::size_t to = 0;
};

// The top-level "pincode" text, where it is printable ASCII other than '"' and '\\' alone: read
// alike in the text and in the parse, and "" in its place leaves the text accepted or refused
// as it was.
bool plainPin(const char *data, std::size_t size, Cut *cut)
{
    if (size > std::size_t(INT_MAX) || !velk::json::topLevelString(data, size, PIN_KEY, &cut->from, &cut->to) ||
        cut->to == cut->from)
        return false;
    return std::all_of(data + cut->from, data + cut->to,
                       [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

// Characters of the standard alphabet, then at most two '=': the one form a page's Base64
// takes in JSON text without escapes.
bool plainBase64(const char *text, std::size_t size)
{
    std::size_t at = base64RunLength(text, size);
    std::size_t fill = 0;
    while (at < size && text[at] == '=' && fill < 2) {
        ++at;
        ++fill;
    }
    return at == size;
}

// Text decoded between two releases of what was read.
constexpr std::size_t RELEASE_STEP = std::size_t(1) << 20;

// The decoded bytes of the top-level "dataBase64" text where it is in that form and reads as
// Base64; false otherwise (ExactBase64 decides as it would for the parsed value). With
// `release`, the text is decoded step by step and each step's text given back (releaseBytes)
// once it is known to read, so that the text and the bytes are never held whole together.
bool decodedData(char *data, std::size_t size, bool release, std::size_t *from, std::size_t *to, QByteArray *bytes)
{
    if (!velk::json::topLevelString(data, size, DATA_KEY, from, to) || *to == *from ||
        !plainBase64(data + *from, *to - *from))
        return false;
    const std::size_t length = *to - *from;
    ExactBase64 decoder(length);
    if (!release)
        return decoder.feed(data + *from, length) && decoder.finish(bytes);
    // Whole groups read alike wherever they stand: the last one alone tells whether the text
    // reads, before any of it is let go.
    std::size_t fill = 0;
    while (fill < length && data[*to - 1 - fill] == '=')
        ++fill;
    const std::size_t last = (length - fill) % 4 + fill;
    QByteArray ignored;
    ExactBase64 probe;
    if (!probe.feed(data + *to - last, last) || !probe.finish(&ignored))
        return false;
    // What is read is given back in whole huge pages, and the part of one before the first of
    // them with it (one split); the end after the last is cleared with the rest by the caller.
    char *const text = data + *from;
    char *kept = text;
    for (std::size_t at = 0; at < length;) {
        const std::size_t step = std::min(RELEASE_STEP, length - at);
        if (!decoder.feed(text + at, step))
            return false;
        at += step;
        char *const passed = velk::platform::releaseWholeHugePages(kept, std::size_t(text + at - kept));
        if (kept == text && passed != text)
            velk::platform::releaseBytes(text, std::size_t(passed - text) % velk::platform::HUGE_PAGE_BYTES);
        kept = passed;
    }
    return decoder.finish(bytes);
}

// The rest of a text whose "dataBase64" text was decoded to `bytes` (when given) and whose
// "pincode" text was taken out to `pin` (when given); false where it is no object.
bool readRest(const char *rest, std::size_t size, std::optional<QByteArray> bytes, PinText pin,
              CommandRequest *request, QJsonParseError *error)
{
    const QJsonDocument document = parseRequestText(rest, size, error);
    if (error->error != QJsonParseError::NoError || !document.isObject())
        return false;
    *request = CommandRequest(document.object());
    request->decodedData = std::move(bytes);
    request->pin = std::move(pin);
    return true;
}

// The text without its cuts (in order, apart), each value's place left as "", read as readRest
// reads it; the copy is cleared.
bool readWithout(const char *data, std::size_t size, std::vector<Cut> cuts, std::optional<QByteArray> bytes,
                 PinText pin, CommandRequest *request, QJsonParseError *error)
{
    std::sort(cuts.begin(), cuts.end(), [](const Cut &a, const Cut &b) { return a.from < b.from; });
    std::size_t left = size;
    for (const Cut &cut : cuts)
        left -= cut.to - cut.from;
    std::string rest;
    rest.reserve(left);
    std::size_t at = 0;
    for (const Cut &cut : cuts) {
        rest.append(data + at, cut.from - at);
        at = cut.to;
    }
    rest.append(data + at, size - at);
    const bool read = readRest(rest.data(), rest.size(), std::move(bytes), std::move(pin), request, error);
    OPENSSL_cleanse(rest.data(), rest.size());
    return read;
}

CommandRequest parse(char *data, std::size_t size, bool release, QJsonParseError *error)
{
    Cut value;
    QByteArray bytes;
    const bool decoded =
        size <= std::size_t(INT_MAX) && decodedData(data, size, release, &value.from, &value.to, &bytes);
    Cut pinCut;
    const bool pinTaken = plainPin(data, size, &pinCut) && (!decoded || pinCut.to <= value.from || pinCut.from >= value.to);
    if (decoded || pinTaken) {
        // The rest with "" in each value's place: the same keys, nesting and characters
        // elsewhere, so the parser accepts or refuses it as it would the whole.
        std::vector<Cut> cuts;
        if (decoded)
            cuts.push_back(value);
        if (pinTaken)
            cuts.push_back(pinCut);
        QJsonParseError restError{};
        CommandRequest request;
        const bool read = readWithout(data, size, std::move(cuts),
                                      decoded ? std::optional<QByteArray>(std::move(bytes)) : std::nullopt,
                                      pinTaken ? makePinText(data + pinCut.from, pinCut.to - pinCut.from) : PinText(),
                                      &request, &restError);
        if (read) {
            *error = restError;
            return request;
        }
        // The value's text is gone: the rest's refusal is the whole's.
        if (decoded && release) {
            *error = restError;
            return CommandRequest();
        }
    }
    const QJsonDocument document = parseRequestText(data, size, error);
    return CommandRequest(document.object());
}

} // namespace

QJsonDocument parseRequestText(const char *data, std::size_t size, QJsonParseError *error)
{
    if (size > std::size_t(INT_MAX)) {
        error->offset = 0;
        error->error = QJsonParseError::DocumentTooLarge;
        return QJsonDocument();
    }
    return velk::json::parseExactText(QByteArray::fromRawData(data, int(size)), MAX_REQUEST_KEYS, error);
}

CommandRequest parseCommandRequest(const char *data, std::size_t size, QJsonParseError *error)
{
    // Nothing is written to the text without `release`.
    return parse(const_cast<char *>(data), size, false, error);
}

CommandRequest parseCommandRequestReleasing(char *data, std::size_t size, QJsonParseError *error)
{
    return parse(data, size, true, error);
}

CommandRequest parseCommandRequestRest(const char *rest, std::size_t size, QByteArray data, QJsonParseError *error)
{
    CommandRequest request;
    Cut pinCut;
    if (plainPin(rest, size, &pinCut))
        readWithout(rest, size, {pinCut}, std::move(data), makePinText(rest + pinCut.from, pinCut.to - pinCut.from),
                    &request, error);
    else
        readRest(rest, size, std::move(data), PinText(), &request, error);
    return request;
}

} // namespace velk::kxsigner::request

namespace velk::kxsigner {

PinText makePinText(const char *data, std::size_t size)
{
    auto *text = new std::string;
    text->reserve(size + 1);
    text->assign(data, size);
    return PinText(text, [](std::string *pin) {
        if (!pin->empty())
            OPENSSL_cleanse(&(*pin)[0], pin->size());
        delete pin;
    });
}

} // namespace velk::kxsigner
