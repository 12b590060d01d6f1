// One message of the native-messaging host: unwrapping the command request and running it.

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

// The decoded task when the message is exactly {"task":"<Base64>"} (JSON blanks allowed
// between the tokens), the form every extension sends: such a text is a valid document whose
// only member is that string, so it needs no parse. The text is decoded as it is checked; a
// message of another form leaves *task empty and released.
bool plainTask(const std::string &message, std::string *task)
{
    const std::size_t size = message.size();
    std::size_t at = 0;
    // A blank run, then the literal.
    const auto expect = [&](const char *literal) {
        while (at < size && isJsonSpace(message[at]))
            ++at;
        const std::size_t length = std::strlen(literal);
        if (message.compare(at, length, literal) != 0)
            return false;
        at += length;
        return true;
    };
    if (!expect("{") || !expect("\"task\"") || !expect(":") || !expect("\""))
        return false;
    std::size_t stoppedAt = 0;
    *task = base64_decode(message.data() + at, size - at, &stoppedAt);
    at += stoppedAt;
    // Only padding may stand between the decoded text and its closing quote.
    while (at < size && message[at] == '=')
        ++at;
    if (at == size || message[at] != '"' || !(++at, expect("}"))) {
        std::string().swap(*task);
        return false;
    }
    while (at < size && isJsonSpace(message[at]))
        ++at;
    if (at != size)
        std::string().swap(*task);
    return at == size;
}

// The decoded Base64 of the outer object's "task" member, taken from the member's encoding
// (no UTF-16 copy, no copy of the text); empty when the message is no JSON, its top level no
// object, or "task" no string. Each large copy is released before the next is made, and the
// message as soon as the task exists.
std::string taskOf(std::string message)
{
    std::string plain;
    if (plainTask(message, &plain)) {
        std::string().swap(message);
        return plain;
    }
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
