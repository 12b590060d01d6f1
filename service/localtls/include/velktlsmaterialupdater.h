#pragma once

#include <QDateTime>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <chrono>

class QNetworkReply;

// Keeps a TLS-material bundle (certificate, intermediate, RSA key parts, version) in the
// settings store up to date from an HTTPS endpoint on a timer, and can seed an empty store from
// the bootstrap file beside the program. Nothing in the suite starts it.
class VelkTlsMaterialUpdater : public QObject {
    Q_OBJECT
public:
    explicit VelkTlsMaterialUpdater(QObject *parent = nullptr);

    void setUpdateUrl(const QUrl &url);
    void setIntervalMs(int ms);
    // Time-out of one request's transfer; a request that exceeds it ends as a network error.
    void setTransferTimeoutMs(int ms);
    // The last request by the steady clock: when it went out with the transfer time-out it was
    // given, and when its reply ended (tests).
    struct RequestRecord {
        std::chrono::steady_clock::time_point sent;
        int transferTimeoutMs = 0;
        std::chrono::steady_clock::time_point ended;
    };
    RequestRecord lastRequest() const { return m_lastRequest; }
    void start();
    void stop();

    bool bootstrapFromLocalFileIfNeeded(QString *error = nullptr);
    bool tryBootstrapFromLocalFile(QString *error = nullptr);
    bool hasTlsMaterialInRegistry() const;
    int failureRetryDelayMs() const;
    QDateTime readNextRefreshUtc() const;
    void scheduleNextCheckFromSettings();
    void scheduleNextCheckAfterMs(int ms);
    void scheduleNextCheckAt(const QDateTime &when);

    bool validateBundle(const QByteArray &body, int *version, QString *error, QMap<QString, QVariant> *data) const;
    bool saveBundleToRegistry(const QMap<QString, QVariant> &data, int version, QString *error);
    void saveAttemptTimesToRegistry(bool success, int delayMs);
    bool parseBootstrapBundle(const QByteArray &content, int *version, QString *error,
                              QMap<QString, QVariant> *fields) const;
    bool saveBootstrapBundleToRegistry(const QMap<QString, QVariant> &fields, int version, QString *error);

signals:
    void materialUpdated(int version);
    void updateFailed(QString message);

private slots:
    void checkForUpdate();
    void onReplyFinished();

private:
    void restartTimer(qint64 ms);
    void failAttempt(const QString &message);

    QTimer m_checkTimer;
    QNetworkAccessManager m_network;
    QNetworkReply *m_pendingReply = nullptr;
    QUrl m_updateUrl;
    int m_intervalMs = 21600000;
    bool m_running = false;
    int m_transferTimeoutMs = 60000;
    RequestRecord m_lastRequest;
};
