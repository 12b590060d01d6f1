// One message of the native-messaging host: unwrapping the command request and running it.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QCborMap>
#include <QCborValue>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include <openssl/crypto.h>

#include <easylogging++.h>

#include "kxsigner-chrome-io.h"
#include "kxsigner-chrome.h"
#include "kxsigner-commands.h"
#include "kxsigner-dispatch.h"
#include "kxsigner-request-text.h"
#include "velk-commons.h"
#include "velk-json-text.h"
#include "velk-platform-memory.h"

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

// Clears the whole buffer of the text, what lies beyond its size included: a message and the
// task in it hold the PIN. The text is left as long as its buffer, every byte zero; its pages
// are given back rather than written.
void clearText(std::string *text)
{
    text->resize(text->capacity());
    velk::platform::releaseBytes(text->data(), text->size());
}

// True when the message is exactly {"task":"<Base64>"} (JSON blanks allowed between the
// tokens), the form every extension sends: such a text is a valid document whose only member
// is that string, so it needs no parse. The task is then decoded into the message's own bytes
// (each group written before the text it came from), which end up holding the task alone; a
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
    at += base64RunLength(text.data() + at, size - at);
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
    std::size_t stoppedAt = 0;
    const std::size_t written = base64_decode_to(text.data() + from, to - from, message->data(), &stoppedAt);
    // What lies beyond the task stays in the buffer, cleared with it (clearText).
    message->resize(written);
    return true;
}

// The decoded Base64 of the outer object's "task" member, taken from the member's encoding
// (no UTF-16 copy, no copy of the text): in the message's own buffer for plainTask's form, else
// in *inner with the message cleared; the one that holds it is returned. Null when the message is
// no JSON, its top level no object, or "task" no string. Each large copy of ours is cleared and released before the next
// is made; the toolkit's parse of a message of another form keeps a copy that cannot be cleared.
std::string *taskOf(std::string *message, std::string *inner)
{
    if (plainTask(message))
        return message;
    QCborValue task;
    {
        bool parsed = false;
        const QJsonDocument document = parseJson(*message, &parsed);
        const std::size_t size = message->size();
        clearText(message);
        if (!parsed) {
            // The text carries the PIN: only its length goes to the log.
            LOG(INFO) << "TolvaneBEs : " << "!!! - The incoming message is not in json format : " << size
                      << " bytes";
            return nullptr;
        }
        task = QCborMap::fromJsonObject(document.object()).value(QLatin1String("task"));
    }
    if (!task.isString())
        return nullptr;
    int from = 0;
    QByteArray encoded = request::encodedText(std::move(task), &from);
    if (!encoded.isEmpty())
        *inner = base64_decode(encoded.constData() + from, static_cast<std::size_t>(encoded.size() - from));
    OPENSSL_cleanse(encoded.data(), static_cast<std::size_t>(encoded.size()));
    return inner;
}

// The command request of the decoded task; empty (so answered as an undefined action) when it
// is no JSON object or not exactly readable. The task text is let go as its large value is
// decoded and cleared as soon as the request exists; writtenBeyond: its buffer past its size
// holds text too.
CommandRequest requestOf(std::string *task, bool writtenBeyond = true, std::optional<QByteArray> data = {})
{
    QJsonParseError error{};
    CommandRequest request = data ? request::parseCommandRequestRest(task->data(), task->size(), std::move(*data), &error)
                                  : request::parseCommandRequestReleasing(task->data(), task->size(), &error);
    const std::size_t size = task->size();
    if (writtenBeyond)
        clearText(task);
    else
        velk::platform::releaseBytes(task->data(), size);
    if (error.error == QJsonParseError::IllegalUTF8String) {
        // The text carries the PIN: only its length goes to the log.
        LOG(INFO) << "TolvaneBEs : " << "!!! - The incoming request is not UTF-8 : " << size << " bytes";
    }
    return request;
}

} // namespace

namespace detail {

CommandRequest requestOfMessage(std::string *message)
{
    std::string inner;
    std::string *const task = taskOf(message, &inner);
    return task ? requestOf(task) : CommandRequest();
}

CommandRequest requestOfRead(std::string *message, bool decodedTask, std::optional<QByteArray> data)
{
    return decodedTask ? requestOf(message, false, std::move(data)) : requestOfMessage(message);
}

ReplyText answerMessagePieces(std::string message, bool decodedTask, std::optional<QByteArray> data)
{
    if (message.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return errorReply(hostDispatchStyle().undefinedActionCode, QString(), QString());
    CommandRequest request = requestOfRead(&message, decodedTask, std::move(data));
    std::string().swap(message);
    NullRedirection redirection;
    // The command owns the request, so that it can let a large value go once read.
    return dispatchCommandPieces(std::move(request), hostDispatchStyle());
}

} // namespace detail

std::string answerMessage(std::string message)
{
    return detail::answerMessagePieces(std::move(message)).takeText();
}

} // namespace velk::kxsigner::chrome
