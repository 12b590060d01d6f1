// Reading a command request's decoded bytes as JSON, refusing text that cannot be read exactly.

#include "kxsigner-request-text.h"

#include <climits>
#include <cstring>
#include <string>

#include <QByteArray>

#include <openssl/crypto.h>

#include "kxsigner-commands.h"
#include "velk-commons.h"
#include "velk-json-text.h"

namespace velk::kxsigner::request {

namespace {

constexpr char DATA_KEY[] = "dataBase64";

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

// The decoded bytes of the top-level "dataBase64" text where it is in that form and reads as
// Base64; false otherwise (ExactBase64 decides as it would for the parsed value).
bool decodedData(const char *data, std::size_t size, std::size_t *from, std::size_t *to, QByteArray *bytes)
{
    if (!velk::json::topLevelString(data, size, DATA_KEY, from, to) || *to == *from ||
        !plainBase64(data + *from, *to - *from))
        return false;
    ExactBase64 decoder(*to - *from);
    return decoder.feed(data + *from, *to - *from) && decoder.finish(bytes);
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
    std::size_t from = 0;
    std::size_t to = 0;
    QByteArray bytes;
    if (size <= std::size_t(INT_MAX) && decodedData(data, size, &from, &to, &bytes)) {
        // The rest with "" in the value's place: the same keys, nesting and characters
        // elsewhere, so the parser accepts or refuses it as it would the whole.
        std::string rest;
        rest.reserve(size - (to - from));
        rest.append(data, from);
        rest.append(data + to, size - to);
        QJsonParseError restError{};
        const QJsonDocument document = parseRequestText(rest.data(), rest.size(), &restError);
        OPENSSL_cleanse(rest.data(), rest.size());
        if (restError.error == QJsonParseError::NoError && document.isObject()) {
            *error = restError;
            CommandRequest request(document.object());
            request.decodedData = std::move(bytes);
            return request;
        }
    }
    const QJsonDocument document = parseRequestText(data, size, error);
    return CommandRequest(document.object());
}

} // namespace velk::kxsigner::request
