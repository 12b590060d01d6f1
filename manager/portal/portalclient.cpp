/*
 * Posts JSON to the portal over HTTPS, either blocking until the exchange ends or handing the
 * caller a running reply. Both ways build the request from the client's configuration and
 * environment, which settle host, credentials, trusted roots and time-out, and both limit the
 * reply's size. Handlers that cut an exchange short leave a mark on the reply object, and collect
 * reads those marks to turn a finished reply into a result with flags, texts and an error name.
 */
#include "portalclient.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

namespace {

#ifdef TOLVANE_TEST_SEAMS
// Test builds only: the tests' portal stand-in takes the hosts' place, its CA trusted beside the
// system's. An installed program reads no such routing from its environment (nor holds the names).
void takeFromEnvironment(QString *value, const char *name)
{
    // An unset variable and an empty one both leave the standard value in place.
    const QByteArray set = qgetenv(name);
    if (!set.isEmpty())
        *value = QString::fromLocal8Bit(set);
}
#endif

// Dynamic properties set on a reply just before it is aborted. An abort gives the same
// OperationCanceledError whatever its cause, so these marks let collect tell an oversized body
// from a missed deadline.
const char *const tooLargeProperty = "portalReplyTooLarge";
const char *const overDeadlineProperty = "portalReplyOverDeadline";

// Ends a reply whose body grows beyond the limit, before it is all in memory.
void limitReplySize(QNetworkReply *reply)
{
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > PortalClient::kMaxReplyBytes) {
            // Marked before the abort, since abort emits finished and a handler of that signal may
            // already collect the result.
            reply->setProperty(tooLargeProperty, true);
            if (reply->isRunning())
                reply->abort();
        }
    });
}

} // namespace

PortalConfiguration PortalConfiguration::standard()
{
    PortalConfiguration configuration;
    configuration.productionHost = QStringLiteral("portal.tolvane.com.tr");
    configuration.testHost = QStringLiteral("portal-test.tolvane.com.tr");
#ifdef TOLVANE_TEST_SEAMS
    takeFromEnvironment(&configuration.productionHost, "TOLVANE_PORTAL_PRODUCTION_HOST");
    takeFromEnvironment(&configuration.testHost, "TOLVANE_PORTAL_TEST_HOST");
    takeFromEnvironment(&configuration.caCertificateFile, "TOLVANE_PORTAL_CA_FILE");
#endif
    return configuration;
}

PortalClient::PortalClient(const PortalConfiguration &configuration, PortalEnvironment environment,
                           QObject *parent)
    : QObject(parent), configuration_(configuration), environment_(environment)
{
}

PortalClient::~PortalClient() = default;

PortalCredentials PortalClient::credentials(PortalEnvironment environment)
{
    if (environment == PortalEnvironment::Production)
        return {QByteArrayLiteral("7c94e2b0-3f18-4c6a-b2e7-8d0f1e5c9b34"),
                QByteArrayLiteral("e2a9b047-6c3d-41f5-8e1b-3f7d92c0a6e5")};
    return {QByteArrayLiteral("9b3f06c1-d27e-4a58-a4c3-f1e80b7d2c96"),
            QByteArrayLiteral("c06e4f92-8a1b-47d3-9c5e-2b8d7a13f0e4")};
}

QUrl PortalClient::url(const QString &path) const
{
    const QString &host =
        environment_ == PortalEnvironment::Production ? configuration_.productionHost : configuration_.testHost;
    // StrictMode makes a malformed path give an invalid URL instead of a silently corrected one.
    return QUrl(QStringLiteral("https://") + host + path, QUrl::StrictMode);
}

QNetworkRequest PortalClient::request(const QString &path) const
{
    QNetworkRequest request(url(path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!configuration_.caCertificateFile.isEmpty()) {
        // Naming CA certificates ends the toolkit's loading of system roots on demand, so
        // the system's roots are named too.
        QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
        roots += QSslCertificate::fromPath(configuration_.caCertificateFile, QSsl::Pem);
        tls.setCaCertificates(roots);
    }
    request.setSslConfiguration(tls);
    const PortalCredentials headers = credentials(environment_);
    request.setRawHeader(QByteArrayLiteral("VelkMobileKey"), headers.mobileKey);
    request.setRawHeader(QByteArrayLiteral("VelkMobileApiClientName"), headers.apiClientName);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(configuration_.timeoutMs);
    return request;
}

QByteArray PortalClient::body(const QJsonObject &payload, BodyStyle style)
{
    return QJsonDocument(payload).toJson(style == BodyStyle::Compact ? QJsonDocument::Compact
                                                                     : QJsonDocument::Indented);
}

// Blocks the caller in a local event loop. Timers and network events still run there, so other
// slots of this thread can execute before it returns.
PortalReply PortalClient::postAndWait(const QString &path, const QJsonObject &payload, BodyStyle style) const
{
    QNetworkAccessManager manager;
    QEventLoop loop;
    QNetworkReply *reply = manager.post(request(path), body(payload, style));
    limitReplySize(reply);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [reply] {
        reply->setProperty(overDeadlineProperty, true);
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Bounds the whole exchange: the transfer time-out starts again whenever data moves, so a
    // trickling reply might never trip it. A timeoutMs of 5000 gives 20000 ms here.
    deadline.start(configuration_.timeoutMs * 4);
    // A reply that has already finished will not emit finished again, so entering the loop then
    // could wait for ever. Clicks and keys are held back until the loop ends.
    if (reply->isRunning())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    deadline.stop();
    const PortalReply result = collect(reply);
    delete reply;
    return result;
}

// Expects a finished reply, consumes its body and leaves deleting it to the caller.
PortalReply PortalClient::collect(QNetworkReply *reply) const
{
    PortalReply result;
    result.error = reply->error();
    result.errorText = reply->errorString();
    result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!result.failed()) {
        // Asks for one byte past the limit: a body of exactly kMaxReplyBytes passes, while one
        // extra byte proves it too large without reading the rest.
        result.body = reply->read(kMaxReplyBytes + 1);
        if (result.body.size() > kMaxReplyBytes) {
            reply->setProperty(tooLargeProperty, true);
            result.error = QNetworkReply::UnknownContentError;
            result.body.clear();
        }
    }
    // Texts for the log; what a user is shown is the caller's, from the flags.
    result.tooLarge = reply->property(tooLargeProperty).toBool();
    // The order matters: aborts for size and deadline also show as OperationCanceledError, which
    // alone would read as the transfer time-out. An oversized body carries that error when cut off
    // in transfer but UnknownContentError when found above, so tooLarge is the flag to test.
    if (result.tooLarge) {
        result.errorText = QStringLiteral("Portal reply larger than %1 bytes").arg(kMaxReplyBytes);
    } else if (reply->property(overDeadlineProperty).toBool()) {
        result.timedOut = true;
        result.errorText = QStringLiteral("Portal exchange took longer than %1 ms").arg(configuration_.timeoutMs * 4);
    } else if (result.error == QNetworkReply::OperationCanceledError) { // only the transfer time-out cancels
        result.timedOut = true;
        result.errorText = QStringLiteral("Portal did not answer within %1 ms").arg(configuration_.timeoutMs);
    }
    // Taken last, since the size check above may have replaced the error.
    result.errorName = errorName(result.error);
    return result;
}

// Returns at once with a reply the caller must delete. The size limit and transfer time-out apply,
// but not the total deadline of postAndWait.
QNetworkReply *PortalClient::post(const QString &path, const QJsonObject &payload, BodyStyle style)
{
    if (!asyncManager_)
        asyncManager_ = new QNetworkAccessManager(this);
    QNetworkReply *reply = asyncManager_->post(request(path), body(payload, style));
    limitReplySize(reply);
    return reply;
}

QString PortalClient::errorName(QNetworkReply::NetworkError error)
{
    // valueToKey returns null for a number the enum does not name, which becomes an empty string
    // here.
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
}

bool PortalClient::readIsSuccess(const QJsonObject &reply, bool whenMissing)
{
    // Only a JSON boolean counts: a missing key, null, 1 or "true" in quotes all give whenMissing.
    const QJsonValue value = reply.value(QStringLiteral("isSuccess"));
    return value.isBool() ? value.toBool() : whenMissing;
}
