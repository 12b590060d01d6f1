#pragma once

// How the certificate wizard reads the portal's replies: the transport outcome first, then the
// JSON envelope (success flag, refusal code and message, payload under "Data"), and what of a
// body may reach the log.

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QString>

#include "portalclient.h"

namespace wizardportal {

// The member names of one endpoint's envelope; they differ in letter case between endpoints.
struct Envelope {
    QString successKey = QStringLiteral("isSuccess");
    QString codeKey = QStringLiteral("ErrCode");
    QString messageKey = QStringLiteral("ErrMsg");

    static Envelope standard() { return {}; }
    static Envelope lowerCaseErrors()
    {
        return {QStringLiteral("isSuccess"), QStringLiteral("errCode"), QStringLiteral("errMsg")};
    }
    static Envelope nonce() { return {QStringLiteral("Success"), QStringLiteral("ErrCode"), QStringLiteral("ErrMsg")}; }
};

// One finished reply as the wizard reads it.
struct Answer {
    bool transportFailed = false;
    QString failureText; // what the user is shown for a transport failure
    bool emptyBody = false;
    QJsonObject object;  // empty when the body is no JSON object
    bool success = false;
    QString code;
    QString message;

    // A refusal the endpoint does not know: code, " : ", message.
    QString refusalText() const { return code + QStringLiteral(" : ") + message; }
};

extern const char *const kInternetProblemText;
extern const char *const kVerifyOnMobileFirstText;

extern const char *const kInvalidReplyText;

// Reads a reply's outcome and body. A transfer time-out, an HTTP error status and a body over
// the size limit are transport failures; a body that is no JSON object is a refusal with
// empty code and message; a success flag that is not the JSON value true is false.
Answer read(const PortalReply &reply, const Envelope &envelope);

// The text shown for a transport failure: ours for a time-out, an unreachable network and an
// oversized reply, the toolkit's for the others.
QString transportFailureText(const PortalReply &reply);

// A body fit for the log: identity numbers, one-time codes, security-officer PINs and private
// key values replaced by "***" (with secretPayload also the whole "Data"); a body that is not
// JSON is logged by its size only.
QString redactedForLog(const QByteArray &body, bool secretPayload);

} // namespace wizardportal
