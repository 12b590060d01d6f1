/*
 * Runs one upload at a time in a loop driven by a single-shot timer: the timeout starts a pool
 * job, the job posts its outcome back to the owner's thread, and completeSync arms the timer
 * again. The job works on copies of the settings and never touches the owner's members, since it
 * can outlive the owner. The shared Handoff is the one link between them and tells the job whether
 * there is still an owner to notify. Until initializeUsedCertDailySync has created the timer, a
 * completed upload schedules nothing.
 */
#include "usedcertupload.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <QTimer>

#include <random>

#include "usedcertstore.h"
#include "velk-computer.h"
#include "velk-json-text.h"
#include "velk-log-values.h"

// Lets a pool thread hand the outcome to the owner for as long as the owner exists.
struct UsedCertUpload::Handoff {
    QMutex mutex;
    // Read and cleared only under the mutex; null once the owner's destructor has run.
    UsedCertUpload *owner = nullptr;
};

namespace {

int uniformDraw(std::mt19937 &engine, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(engine);
}

} // namespace

const QString UsedCertUpload::kPath = QStringLiteral("/api/publicservices/VerifyCertificate");

UsedCertUpload::UsedCertUpload(std::function<bool()> isConnectedToProd, const PortalConfiguration &portal,
                               QObject *parent)
    : QObject(parent), isConnectedToProd_(std::move(isConnectedToProd)), portal_(portal),
      handoff_(std::make_shared<Handoff>())
{
    handoff_->owner = this;
}

UsedCertUpload::~UsedCertUpload()
{
    // Waits while a job is posting its outcome, so owner cannot vanish between the job's null
    // check and its invokeMethod call. A completion already queued is dropped by Qt together with
    // its receiver.
    QMutexLocker lock(&handoff_->mutex);
    handoff_->owner = nullptr;
}

void UsedCertUpload::initializeUsedCertDailySync()
{
    qInfo() << "Started certificate daily verification";
    if (timer_)
        return;
    timer_ = new QTimer(this);
    // Single shot, because the next delay depends on the outcome; completeSync starts the timer
    // again.
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &UsedCertUpload::syncUsedCertificatesToServer, Qt::QueuedConnection);
    timer_->start(computeStartupSyncDelayMs());
}

int UsedCertUpload::computeStartupSyncDelayMs()
{
    // Seeded once per process, so later calls continue the same sequence. The engine has no lock
    // of its own.
    static std::mt19937 engine{std::random_device{}()};
    const int seconds = uniformDraw(engine, 60, 300);
    qInfo() << "[CertVerification] startup sync in seconds:" << seconds;
    return seconds * 1000;
}

int UsedCertUpload::computeNextUsedCertSyncDelayMs(bool lastSucceeded)
{
    static std::mt19937 engine{std::random_device{}()};
    if (lastSucceeded) {
        const int hours = uniformDraw(engine, 18, 30);
        qInfo() << "[CertVerification] next sync in hours:" << hours;
        // The longest delay, 30 hours, is 108,000,000 ms and fits both int and the timer's
        // interval.
        return hours * 3600000;
    }
    const int minutes = uniformDraw(engine, 15, 60);
    qInfo() << "[CertVerification] retry sync in minutes:" << minutes;
    return minutes * 60000;
}

void UsedCertUpload::scheduleNextUsedCertSync(bool lastSucceeded)
{
    if (timer_)
        timer_->start(computeNextUsedCertSyncDelayMs(lastSucceeded));
}

QJsonObject UsedCertUpload::buildPayload(const QString &computerId, const QJsonArray &records)
{
    QJsonObject payload;
    payload.insert(QStringLiteral("computerID"), computerId);
    payload.insert(QStringLiteral("records"), records);
    return payload;
}

void UsedCertUpload::syncUsedCertificatesToServer()
{
    // A plain bool without a lock, so this slot has to run on the owner's thread. A timeout that
    // lands here during an upload need not rearm the timer, as the running upload's completion
    // does it.
    if (inProgress_)
        return;
    inProgress_ = true;
    // The switch is read here, on the owner's thread, so one upload keeps one environment even if
    // the switch changes while it runs.
    const PortalEnvironment environment =
        isConnectedToProd_() ? PortalEnvironment::Production : PortalEnvironment::Test;
    const PortalConfiguration portal = portal_;
    const std::shared_ptr<Handoff> handoff = handoff_;

    QThreadPool::globalInstance()->start([environment, portal, handoff] {
        bool success = false;
        QString error;
        try {
            QString computerId;
            velk::device::generateUniqueComputerFingerprint(computerId);
            UsedCertStore store(computerId);
            const QJsonArray pending = store.pendingCertificatesForSync();
            // Nothing to report counts as success: no request is sent and the next try comes after
            // the long delay.
            if (pending.isEmpty()) {
                success = true;
            } else {
                success = uploadPayload(portal, environment, buildPayload(computerId, pending), &error);
                // Marking waits for the portal's acceptance, so records of a failed upload stay
                // pending and go out again. The keys come from the list that was sent, so a record
                // added meanwhile under a new key is not marked.
                if (success) {
                    QStringList keys;
                    for (const QJsonValue &record : pending) {
                        const QJsonValue key = record.toObject().value(QStringLiteral("certKey"));
                        if (key.isString())
                            keys.append(key.toString());
                    }
                    store.markCertificatesAsSynced(keys);
                }
            }
        } catch (...) {
            // Resets a success set before the throw. Without the catch, completeSync would not be
            // reached and inProgress_ would stay true.
            success = false;
            error = QStringLiteral("Unknown exception");
        }
        // Held until the call is queued, which keeps the owner alive for that long.
        QMutexLocker lock(&handoff->mutex);
        if (handoff->owner) {
            UsedCertUpload *owner = handoff->owner;
            QMetaObject::invokeMethod(
                owner, [owner, success, error] { owner->completeSync(success, error); }, Qt::QueuedConnection);
        }
    });
}

void UsedCertUpload::completeSync(bool success, const QString &error)
{
    // Cleared before the signal, so a slot connected to syncCompleted can start another upload at
    // once.
    inProgress_ = false;
    if (success)
        qInfo() << "[CertVerification] finished successfully.";
    else
        qWarning().noquote() << "[CertVerification] failed:" << error;
    scheduleNextUsedCertSync(success);
    emit syncCompleted(success, error);
}

bool UsedCertUpload::server_UploadUsedCertificatesPayload(const QJsonObject &payload, QString *error) const
{
    // Runs on the caller's thread and blocks it until the reply is there; inProgress_ and the
    // timer are not involved.
    return uploadPayload(portal_, isConnectedToProd_() ? PortalEnvironment::Production : PortalEnvironment::Test,
                         payload, error);
}

bool UsedCertUpload::uploadPayload(const PortalConfiguration &portal, PortalEnvironment environment,
                                   const QJsonObject &payload, QString *error)
{
    if (error)
        error->clear();
    const PortalClient client(portal, environment);
    qInfo().noquote() << "[CertVerification] Started verifying certificates at URL" << client.url(kPath).toString();

    const PortalReply reply = client.postAndWait(kPath, payload, PortalClient::BodyStyle::Compact);
    if (reply.failed()) {
        if (error)
            *error = reply.errorText;
        qWarning().noquote() << "[CertVerification] upload failed:" << reply.errorName
                             << QString::fromStdString(velk::logging::loggableText(reply.errorText));
        return false;
    }
    // Tested before parsing, because an empty text is not valid JSON and would end as a failure.
    if (reply.body.isEmpty()) {
        qInfo() << "[CertVerification] empty response, treating as success";
        return true;
    }
    QJsonParseError parseError;
    const QJsonDocument document = velk::json::parseText(reply.body, PortalClient::kMaxReplyKeys, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("Invalid JSON response: ") + parseError.errorString();
        qWarning().noquote() << "[CertVerification] invalid JSON response:" << parseError.errorString();
        return false;
    }
    // The upload counts a reply without a verdict as accepted.
    const QJsonObject verdict = document.object();
    if (PortalClient::readIsSuccess(verdict, true)) {
        qInfo() << "[CertVerification] upload succeeded";
        return true;
    }
    if (error) {
        const QJsonValue message = verdict.value(QStringLiteral("message"));
        *error = message.isString() ? message.toString() : QStringLiteral("Server returned failure");
    }
    qWarning() << "[CertVerification] server returned failure";
    return false;
}
