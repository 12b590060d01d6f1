#pragma once

// The maker's portal (a JSON REST service over HTTPS): which host, the credential headers of
// each environment, TLS verified against the system's trusted roots (plus an optional CA file,
// for a test portal), and a time-out on every transfer. Callers differ in how they send and
// read: the used-certificate upload posts a compact body and waits on its own thread; the
// certificate wizard posts indented bodies and handles replies as they arrive. Each caller
// reads "isSuccess" with its own default.

#include <cstddef>

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;

enum class PortalEnvironment { Production, Test };

// Hosts are "name" or "name:port". Defaults are compiled in; in test builds (TOLVANE_TEST_SEAMS)
// the environment variables TOLVANE_PORTAL_PRODUCTION_HOST, TOLVANE_PORTAL_TEST_HOST and
// TOLVANE_PORTAL_CA_FILE replace them (the tests' portal stand-in).
struct PortalConfiguration {
    QString productionHost;
    QString testHost;
    QString caCertificateFile; // PEM; trusted in addition to the system store; empty = none
    int timeoutMs = 30000;     // longest silence of a transfer; a whole exchange gets four times it

    static PortalConfiguration standard();
};

// The two credential headers of one environment.
struct PortalCredentials {
    QByteArray mobileKey;     // VelkMobileKey
    QByteArray apiClientName; // VelkMobileApiClientName
};

// What came back from one request, read whole.
struct PortalReply {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorName;  // the error's enumerator name, e.g. "OperationCanceledError"
    QString errorText;  // the toolkit's description, or why we gave up
    int httpStatus = 0; // 0 when no HTTP answer came
    QByteArray body;
    bool timedOut = false; // silent longer than the transfer time-out, or over the whole exchange's
    bool tooLarge = false; // body beyond kMaxReplyBytes

    bool failed() const { return error != QNetworkReply::NoError; }
};

class PortalClient : public QObject {
    Q_OBJECT
public:
    enum class BodyStyle { Compact, Indented };

    // Largest reply body read; a larger one fails the request.
    static constexpr qint64 kMaxReplyBytes = 4 * 1024 * 1024;
    // Keys a reply may give in all, many times what any answer holds; a reply with more is
    // read as no JSON.
    static constexpr std::size_t kMaxReplyKeys = 10000;

    PortalClient(const PortalConfiguration &configuration, PortalEnvironment environment,
                 QObject *parent = nullptr);
    ~PortalClient() override;

    PortalEnvironment environment() const { return environment_; }
    const PortalConfiguration &configuration() const { return configuration_; }
    static PortalCredentials credentials(PortalEnvironment environment);

    // "https://<host of the environment><path>".
    QUrl url(const QString &path) const;
    // The request for the path: TLS set up, credential headers, JSON content type, time-out.
    QNetworkRequest request(const QString &path) const;
    static QByteArray body(const QJsonObject &payload, BodyStyle style);

    // POSTs on the calling thread with an access manager and event loop of its own and waits
    // until the reply is complete, failed, or timed out. Any thread.
    PortalReply postAndWait(const QString &path, const QJsonObject &payload, BodyStyle style) const;

    // POSTs through this object's access manager (its thread) and returns at once; the reply
    // aborts itself beyond kMaxReplyBytes. The caller reads it with collect once it has
    // finished and deletes it (deleteLater).
    QNetworkReply *post(const QString &path, const QJsonObject &payload, BodyStyle style);

    // A finished reply of this client, read whole (up to kMaxReplyBytes).
    PortalReply collect(QNetworkReply *reply) const;

    // The enumerator name of a network error, e.g. "OperationCanceledError".
    static QString errorName(QNetworkReply::NetworkError error);

    // The reply's "isSuccess" when it is a boolean, else the caller's default.
    static bool readIsSuccess(const QJsonObject &reply, bool whenMissing);

private:
    PortalConfiguration configuration_;
    PortalEnvironment environment_;
    QNetworkAccessManager *asyncManager_ = nullptr;
};
