#pragma once

// The decoded bytes of a command request (the service's "parameters", the host's "task") as a
// JSON document. A request is signed as it was sent, so text that cannot be read exactly is
// refused rather than read with replacement characters.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace velk::kxsigner {

// What a command handler is given: the request's object and, where its "dataBase64" text was
// decoded straight from the request's text before the rest was parsed (parseCommandRequest),
// the decoded bytes; the object then holds "" under that key. request::takeBase64Bytes hands
// the bytes out either way. The two sit side by side, so that nothing reads the object alone
// as if it were the whole request.
// The "pincode" text where it was taken out of the request's text before the parse (the object
// then holds "" under that key): the PIN's one buffer, cleared when its last holder goes.
using PinText = std::shared_ptr<std::string>;

// A PinText of these bytes (they are the caller's to clear).
PinText makePinText(const char *data, std::size_t size);

struct CommandRequest {
    CommandRequest() = default;
    CommandRequest(QJsonObject values) : object(std::move(values)) {}

    QJsonObject object;
    std::optional<QByteArray> decodedData;
    PinText pin;
};

} // namespace velk::kxsigner

namespace velk::kxsigner::request {

// Keys a request's text may give in all (a request uses a few dozen): a text with more is
// refused before its keys are compared, so that the comparison holds little for any text.
constexpr std::size_t MAX_REQUEST_KEYS = 10000;

// The document of the bytes. Bytes that are not strictly well-formed UTF-8 (an overlong form,
// an encoded surrogate, a code point above U+10FFFF, a cut or stray sequence), or a \u escape
// of a surrogate that is not part of a high-low pair, give an empty document and
// error->error == QJsonParseError::IllegalUTF8String; any other fault is Qt's parse error.
// A key given twice in one object gives an empty document and QJsonParseError::IllegalValue:
// such a request cannot be read one way only; more than MAX_REQUEST_KEYS keys in all give an
// empty document and QJsonParseError::DocumentTooLarge. Every key and value reads exactly as
// written (velk::json::parseExactText, one pass over the text before the toolkit parses it).
QJsonDocument parseRequestText(const char *data, std::size_t size, QJsonParseError *error);

// The request of the bytes, read as parseRequestText reads them. Where the top-level object
// gives "dataBase64" (written so, without escapes) a non-empty string of Base64 characters
// alone (then at most two '='), a text ExactBase64 reads, that string is decoded from the
// bytes themselves and only the rest of the text, with "" in its place, is handed to the
// toolkit's parser: a large document is never copied into the parsed object. That copy of the
// rest holds the PIN and is cleared once parsed. Any other form, and any text the rest would be
// read otherwise than the whole, is parsed whole. A request that is not a JSON object reads as
// an empty one.
CommandRequest parseCommandRequest(const char *data, std::size_t size, QJsonParseError *error);

// The same for a text the caller clears afterwards: the value's text is given back to the system
// step by step as it is decoded, in whole huge pages (velk::platform::releaseWholeHugePages: it
// reads as zero afterwards; the end after the last one is left to the caller), so that a large
// text and its bytes are never held whole together. A rest that the parser refuses is answered
// with its error (as the whole would be), the whole not being there to parse.
CommandRequest parseCommandRequestReleasing(char *data, std::size_t size, QJsonParseError *error);

// The request of a text whose top-level "dataBase64" text was taken out, in its place "", and
// decoded to `data` beforehand where parseCommandRequestReleasing would have decoded it: read as
// that reads the rest of such a text, a rest that is no JSON object giving an empty request.
CommandRequest parseCommandRequestRest(const char *rest, std::size_t size, QByteArray data, QJsonParseError *error);

} // namespace velk::kxsigner::request
