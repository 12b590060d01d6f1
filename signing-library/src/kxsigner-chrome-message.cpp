// One message of the native-messaging host: unwrapping the command request and running it.

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <QByteArray>
#include <QCborMap>
#include <QCborValue>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include <easylogging++.h>

#include "kxsigner-chrome-io.h"
#include "kxsigner-chrome.h"
#include "kxsigner-commands.h"
#include "kxsigner-dispatch.h"
#include "kxsigner-request-text.h"
#include "velk-commons.h"
#include "velk-json-text.h"

namespace velk::kxsigner::chrome {

namespace {

// The document of the outer message's JSON text; byte sequences that are not UTF-8 read as
// U+FFFD. Only its "task", Base64, is taken from it: the request inside is read strictly.
QJsonDocument parseJson(const std::string &text, bool *parsed)
{
    const QByteArray bytes = QByteArray::fromRawData(text.data(), static_cast<int>(text.size()));
    QJsonParseError error;
    QJsonDocument document = velk::json::parseText(bytes, request::MAX_REQUEST_KEYS, &error);
    if (error.error == QJsonParseError::IllegalUTF8String)
        document = velk::json::parseText(QString::fromUtf8(bytes).toUtf8(), request::MAX_REQUEST_KEYS, &error);
    *parsed = error.error == QJsonParseError::NoError;
    return document;
}

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Characters of Base64 decoded at a time in place: whole groups, and few enough that the
// decoded piece comes from the heap's free memory each time.
constexpr std::size_t kTaskPiece = 64 * 1024;

// True when the message is exactly {"task":"<Base64>"} (JSON blanks allowed between the
// tokens), the form every extension sends: such a text is a valid document whose only member
// is that string, so it needs no parse. The task is then decoded into the message's own bytes
// (each piece written before the text it came from), which end up holding the task alone; a
// message of another form is left as it was.
bool plainTask(std::string *message)
{
    const std::string &text = *message;
    const std::size_t size = text.size();
    std::size_t at = 0;
    // A blank run, then the literal.
    const auto expect = [&](const char *literal) {
        while (at < size && isJsonSpace(text[at]))
            ++at;
        const std::size_t length = std::strlen(literal);
        if (text.compare(at, length, literal) != 0)
            return false;
        at += length;
        return true;
    };
    if (!expect("{") || !expect("\"task\"") || !expect(":") || !expect("\""))
        return false;
    const std::size_t from = at;
    while (at < size && is_base64(static_cast<unsigned char>(text[at])))
        ++at;
    const std::size_t to = at;
    // Only padding may stand between the Base64 text and its closing quote.
    while (at < size && text[at] == '=')
        ++at;
    if (at == size || text[at] != '"' || !(++at, expect("}")))
        return false;
    while (at < size && isJsonSpace(text[at]))
        ++at;
    if (at != size)
        return false;
    std::size_t written = 0;
    for (std::size_t read = from; read < to; read += kTaskPiece) {
        const std::string piece = base64_decode(text.data() + read, std::min(kTaskPiece, to - read));
        std::memcpy(message->data() + written, piece.data(), piece.size());
        written += piece.size();
    }
    message->resize(written);
    return true;
}

// The decoded Base64 of the outer object's "task" member, taken from the member's encoding
// (no UTF-16 copy, no copy of the text); empty when the message is no JSON, its top level no
// object, or "task" no string. Each large copy is released before the next is made.
std::string taskOf(std::string message)
{
    if (plainTask(&message))
        return message;
    QCborValue task;
    {
        bool parsed = false;
        const QJsonDocument document = parseJson(message, &parsed);
        if (!parsed) {
            // The text carries the PIN: only its length goes to the log.
            LOG(INFO) << "TolvaneBEs : " << "!!! - The incoming message is not in json format : "
                      << message.size() << " bytes";
            return std::string();
        }
        std::string().swap(message);
        task = QCborMap::fromJsonObject(document.object()).value(QLatin1String("task"));
    }
    if (!task.isString())
        return std::string();
    int from = 0;
    const QByteArray encoded = request::encodedText(std::move(task), &from);
    return encoded.isEmpty() ? std::string()
                             : base64_decode(encoded.constData() + from, static_cast<std::size_t>(encoded.size() - from));
}

// The command request of the decoded task, whichever way it was taken from the message; empty
// (so answered as an undefined action) when it is no JSON object or not exactly readable. The
// task text goes as soon as its document exists.
QJsonObject requestOf(std::string inner)
{
    QJsonParseError error{};
    const QJsonDocument document = request::parseRequestText(inner.data(), inner.size(), &error);
    const std::size_t size = inner.size();
    std::string().swap(inner);
    if (error.error == QJsonParseError::IllegalUTF8String) {
        // The text carries the PIN: only its length goes to the log.
        LOG(INFO) << "TolvaneBEs : " << "!!! - The incoming request is not UTF-8 : " << size << " bytes";
    }
    return document.object();
}

} // namespace

namespace detail {

QJsonObject requestOfMessage(std::string message)
{
    return requestOf(taskOf(std::move(message)));
}

} // namespace detail

std::string answerMessage(std::string message)
{
    if (message.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return errorReply(hostDispatchStyle().undefinedActionCode, QString(), QString());
    QJsonObject request = detail::requestOfMessage(std::move(message));
    detail::NullRedirection redirection;
    // The command owns the request, so that it can let a large value go once read.
    return dispatchCommand(std::move(request), hostDispatchStyle());
}

} // namespace velk::kxsigner::chrome
