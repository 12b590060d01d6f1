/*
 * Turns a finished portal reply into an Answer, and a JSON body into text for the log. read
 * settles the transport outcome first, then an empty body, and parses only what is left. Each
 * early return keeps the later fields at their defaults, so a caller must look at transportFailed
 * and emptyBody before it takes a false success for a refusal. redactedForLog parses the body
 * itself and needs no earlier read.
 */
#include "wizard-portal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>

#include "velk-json-text.h"

namespace wizardportal {

const char *const kInternetProblemText =
    "Internet erişim problemi yaşanmakta. Bağlantınızı kontrol edebilir misiniz?";
const char *const kVerifyOnMobileFirstText = "Lütfen önce mobil uygulama üzerinden kimliğinizi doğrulayınız";

const char *const kInvalidReplyText = "Sunucudan geçersiz bir cevap alındı";

QString transportFailureText(const PortalReply &reply)
{
    // Tested first, so an oversized reply that also carries a network error still gets this text.
    if (reply.tooLarge)
        return QString::fromUtf8(kInvalidReplyText);
    if (reply.timedOut || reply.error == QNetworkReply::HostNotFoundError ||
        reply.error == QNetworkReply::UnknownNetworkError)
        return QString::fromUtf8(kInternetProblemText);
    return reply.errorText;
}

Answer read(const PortalReply &reply, const Envelope &envelope)
{
    Answer answer;
    if (reply.failed()) {
        answer.transportFailed = true;
        answer.failureText = transportFailureText(reply);
        return answer;
    }
    if (reply.body.isEmpty()) {
        answer.emptyBody = true;
        return answer;
    }
    const QByteArray &body = reply.body;
    QJsonParseError parseError;
    answer.object = velk::json::parseText(body, PortalClient::kMaxReplyKeys, &parseError).object();
    const QJsonValue flag = answer.object.value(envelope.successKey);
    answer.success = flag.isBool() && flag.toBool();
    // toString gives an empty string for a value of another type: a code sent as the number 12
    // reads as empty.
    answer.code = answer.object.value(envelope.codeKey).toString();
    answer.message = answer.object.value(envelope.messageKey).toString();
    return answer;
}

namespace {

// Walks objects and arrays to any depth and masks by exact, case-sensitive key, so each spelling
// needs its own entry. A secret's value is replaced whole, even an object: {"a":[{"pin":"1"}]}
// becomes {"a":[{"pin":"***"}]}.
QJsonValue redactValue(const QJsonValue &value)
{
    static const QSet<QString> secretKeys = {
        QStringLiteral("identityNumber"), QStringLiteral("verificationCode"), QStringLiteral("VerificationCode"),
        QStringLiteral("PrivKeyValues"), QStringLiteral("soPin"), QStringLiteral("pin")};
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = secretKeys.contains(it.key()) ? QJsonValue(QStringLiteral("***")) : redactValue(it.value());
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i)
            array[i] = redactValue(array[i]);
        return array;
    }
    return value;
}

} // namespace

QString redactedForLog(const QByteArray &body, bool secretPayload)
{
    QJsonParseError parseError;
    const QJsonDocument document = velk::json::parseText(body, PortalClient::kMaxReplyKeys, &parseError);
    // A top-level array counts as no object too: [1,2] gives "<5 bytes, not a JSON object>".
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return QStringLiteral("<%1 bytes, not a JSON object>").arg(body.size());
    QJsonObject object = redactValue(document.object()).toObject();
    // Without the contains test, insert would add a "Data" member the body never had.
    if (secretPayload && object.contains(QStringLiteral("Data")))
        object.insert(QStringLiteral("Data"), QStringLiteral("***"));
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

} // namespace wizardportal
