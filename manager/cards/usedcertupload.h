#pragma once

// Reports the certificates used on this computer to the portal: a few minutes after start and
// then about once a day it takes the store's pending records, posts them with the computer id
// in one request, and marks them reported when the portal accepts them; after a failure it
// tries again within the hour. The upload runs on the global thread pool; the timer, the
// in-progress flag and the completion live on the owner's (GUI) thread. The tray manager owns
// one and forwards its own operations of the same names to it.

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "portalclient.h"

class QTimer;

class UsedCertUpload : public QObject {
    Q_OBJECT
public:
    static const QString kPath; // "/api/publicservices/VerifyCertificate"

    // isConnectedToProd is the manager's portal environment switch.
    UsedCertUpload(std::function<bool()> isConnectedToProd, const PortalConfiguration &portal,
                   QObject *parent = nullptr);
    ~UsedCertUpload() override;

    // Arms the first upload (once; later calls do nothing).
    void initializeUsedCertDailySync();
    // 60 to 300 seconds, in ms.
    static int computeStartupSyncDelayMs();
    // 18 to 30 hours after success, 15 to 60 minutes after failure, in ms.
    static int computeNextUsedCertSyncDelayMs(bool lastSucceeded);
    // Restarts the timer with the next delay (when it exists).
    void scheduleNextUsedCertSync(bool lastSucceeded);

    // Posts the payload and waits for the verdict; true when the portal accepted it. Any thread.
    bool server_UploadUsedCertificatesPayload(const QJsonObject &payload, QString *error = nullptr) const;
    static bool uploadPayload(const PortalConfiguration &portal, PortalEnvironment environment,
                              const QJsonObject &payload, QString *error);

    // {"computerID": ..., "records": [...]}
    static QJsonObject buildPayload(const QString &computerId, const QJsonArray &records);

    bool usedCertSyncInProgress() const { return inProgress_; }
    QTimer *usedCertSyncTimer() const { return timer_; }

public slots:
    // Starts one upload unless one runs.
    void syncUsedCertificatesToServer();

signals:
    // After each upload's completion on the owner's thread.
    void syncCompleted(bool success, const QString &error);

private:
    struct Handoff;
    void completeSync(bool success, const QString &error);

    std::function<bool()> isConnectedToProd_;
    PortalConfiguration portal_;
    QTimer *timer_ = nullptr;
    bool inProgress_ = false;
    std::shared_ptr<Handoff> handoff_;
};
