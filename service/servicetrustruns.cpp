/*
 * Has the root certificate put into the user's store and the Firefox profiles' stores, and reports
 * how that went. runTrustStep does one whole pass on the calling thread: the jobs go through the
 * runner, their outcomes are summed up in the log and the result, and the record for the next
 * start goes with it. BackgroundTrustStep runs such a pass on a worker thread and hands the result
 * back through its own event loop, where finished is emitted.
 */
#include "servicetrustruns.h"

#include <QMetaObject>

#include <easylogging++.h>

#include "velk-platform-nss-store-files.h"
#include "velk-store-being-read.h"
#include "velkmacfirefoxnssinstaller.h"
#include "velkmackeychaintrustinstaller.h"
#include "velktruststep.h"
#include "velktruststorerecord.h"
#include "velktruststorerunner.h"

namespace {

const char *const PREFIX = "JSONP Service: ";

} // namespace

TrustStepResult runTrustStep(const QString &rootCaPemPath, const QString &rootFingerprint, const QVariant &lastRecord,
                             TrustStoreRunner &runner)
{
    TrustedStoreRecord record(rootFingerprint, lastRecord);
    runner.onReading(velk::platform::noteStoreBeingRead);
    // The user's store has to be the first job: below, outcomes.front() is read as its outcome and
    // outcomes.mid(1) as the Firefox profiles'.
    QVector<TrustStoreJob> jobs{{velk::platform::userNssDatabaseFolder(), velk::localtls::storeprotocol::StoreKind::User}};
    for (const QString &profile : VelkMacFirefoxNssInstaller::discoverFirefoxProfiles())
        jobs << TrustStoreJob{profile, velk::localtls::storeprotocol::StoreKind::Firefox};
    const QVector<TrustStoreOutcome> outcomes = trustRootInStores(rootCaPemPath, jobs, &record, runner);

    TrustStepResult result;
    result.allTrusted = true;
    for (const TrustStoreOutcome &outcome : outcomes)
        result.anyLeft = result.anyLeft || outcome.left;

    const VelkMacKeychainTrustInstaller::InstallResult user =
        VelkMacKeychainTrustInstaller::resultOf(outcomes.front(), rootCaPemPath);
    if (user.alreadyTrusted) {
        LOG(INFO) << PREFIX << "macOS login keychain already trusts the root: " << user.loginKeychainPath.toStdString();
    } else if (user.success) {
        LOG(INFO) << PREFIX << "macOS login keychain trust installation succeeded. "
                  << "DeletedCount=" << user.deletedSha1Hashes.size();
    } else {
        result.allTrusted = false;
        LOG(WARNING) << PREFIX << "macOS login keychain trust installation failed: " << user.error.toStdString();
    }
    const VelkMacFirefoxNssInstaller::InstallResult firefox = VelkMacFirefoxNssInstaller::resultOf(outcomes.mid(1));
    // With no profile found, 0 would equal 0 and the log would claim that profiles trust the root,
    // hence the isEmpty test.
    if (firefox.success && !firefox.profiles.isEmpty() && firefox.alreadyTrustedCount == firefox.profiles.size()) {
        LOG(INFO) << PREFIX << "Firefox NSS profiles already trust the root. Profiles=" << firefox.profiles.size();
    } else if (firefox.success) {
        LOG(INFO) << PREFIX << "Firefox NSS injection succeeded";
    } else {
        result.allTrusted = false;
        LOG(WARNING) << PREFIX << "Firefox NSS injection failed or partially failed";
        for (const VelkMacFirefoxNssInstaller::ProfileResult &profile : firefox.profiles) {
            if (!profile.ok)
                LOG(WARNING) << PREFIX << "Profile=" << profile.profilePath.toStdString()
                             << " Error=" << profile.error.toStdString();
        }
    }
    result.record = record.toSettings();
    return result;
}

BackgroundTrustStep::BackgroundTrustStep(int storeBoundMs, QObject *parent)
    : QObject(parent), storeBoundMs_(storeBoundMs)
{
    qRegisterMetaType<TrustStepResult>();
}

// stop() leaves the runner's eventfd readable, so run() ends even if it reaches its poll only
// later. The join follows before the members go: the worker still uses runner_, and destroying a
// joinable std::thread ends the process.
BackgroundTrustStep::~BackgroundTrustStep()
{
    if (runner_)
        runner_->stop();
    if (worker_.joinable())
        worker_.join();
}

void BackgroundTrustStep::start(const QString &rootCaPemPath, const QString &rootFingerprint, const QVariant &lastRecord)
{
    if (!done_)
        return;
    // done_ turns true before the queued call joins the thread, so a finished thread may still be
    // joinable here, and assigning over it would end the process. The runner it used is replaced
    // only after this.
    if (worker_.joinable())
        worker_.join();
    runner_ = std::make_unique<TrustStoreRunner>(storeBoundMs_);
    done_ = false;
    LOG(INFO) << PREFIX << "Checking the browsers' stores while the service serves";
    worker_ = std::thread([this, rootCaPemPath, rootFingerprint, lastRecord] {
        const TrustStepResult result = runTrustStep(rootCaPemPath, rootFingerprint, lastRecord, *runner_);
        // Set before the result is posted, so a slot connected to finished may call start again.
        done_ = true;
        QMetaObject::invokeMethod(
            this,
            [this, result] {
                // The thread has done its work: nothing of it stays once the step ends.
                if (worker_.joinable())
                    worker_.join();
                emit finished(result);
            },
            Qt::QueuedConnection);
    });
}
