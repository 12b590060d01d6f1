/*
 * Adds a root certificate to the trust of one user-level NSS database and reports how that went.
 * The keychain wording notwithstanding, the path handled here is the folder of that database. An
 * install takes the lock, checks that the PEM file exists, hands a one-entry store list to
 * trustRootInStores and passes the outcome to resultOf, which turns it into an InstallResult and
 * chooses the error text and the log line.
 */
#include "velkmackeychaintrustinstaller.h"

#include <QDebug>
#include <QFileInfo>
#include <QMutexLocker>

#include "velk-local-tls-hosts.h"
#include "velk-platform-nss-trust.h"
#include "velktruststep.h"

using velk::platform::NssStoreStep;

VelkMacKeychainTrustInstaller::VelkMacKeychainTrustInstaller(QObject *parent)
    : QObject(parent), m_certificateCommonName(QString::fromLatin1(velk::localtls::ROOT_COMMON_NAME))
{
    qInfo().noquote() << "[VelkMacKeychainTrustInstaller][INIT]" << "created" << "loginKeychainPath=" << loginKeychainPath()
                      << "certificateCommonName=" << m_certificateCommonName;
}

VelkMacKeychainTrustInstaller::~VelkMacKeychainTrustInstaller() = default;

QString VelkMacKeychainTrustInstaller::loginKeychainPath() const
{
    return velk::platform::userNssDatabaseFolder();
}

VelkMacKeychainTrustInstaller::InstallResult VelkMacKeychainTrustInstaller::installRootCaToLoginKeychain(
    const QString &rootCaPemPath, TrustedStoreRecord *record)
{
    // Held until return, so two threads sharing this object cannot change the store at the same
    // time.
    QMutexLocker locker(&m_mutex);
    InstallResult result;
    result.rootCaPemPath = rootCaPemPath;
    result.loginKeychainPath = loginKeychainPath();
    qInfo().noquote() << "[VelkMacKeychainTrustInstaller][START]" << "installRootCaToLoginKeychain"
                      << "rootCaPemPath=" << rootCaPemPath << "loginKeychainPath=" << result.loginKeychainPath;

    if (!QFileInfo::exists(rootCaPemPath)) {
        result.error = QStringLiteral("Root CA PEM file not found: %1").arg(rootCaPemPath);
        logError(result.error);
        return result;
    }
    TrustStoreRunner runner;
    // The list has a single entry, and front() relies on at least one outcome coming back for it.
    // The record is only handed on; nothing here reads or fills it.
    const TrustStoreOutcome outcome = trustRootInStores(
        rootCaPemPath, {{result.loginKeychainPath, velk::localtls::storeprotocol::StoreKind::User}}, record, runner,
        m_certificateCommonName)
                                          .front();
    return resultOf(outcome, rootCaPemPath);
}

VelkMacKeychainTrustInstaller::InstallResult VelkMacKeychainTrustInstaller::resultOf(const TrustStoreOutcome &outcome,
                                                                                     const QString &rootCaPemPath)
{
    InstallResult result;
    result.rootCaPemPath = rootCaPemPath;
    result.loginKeychainPath = outcome.folder;
    result.success = outcome.ok;
    result.alreadyTrusted = outcome.alreadyTrusted;
    result.deletedSha1Hashes = outcome.deletedSha1Hashes;
    result.deleteAttemptCount = outcome.deleteAttempts;
    // Tested before ok, so a root that needed no change is logged as already trusted and not as a
    // fresh install with its delete counts.
    if (outcome.alreadyTrusted) {
        qInfo().noquote() << "[VelkMacKeychainTrustInstaller][DONE]" << "Root already trusted"
                          << "loginKeychainPath=" << outcome.folder;
    } else if (outcome.ok) {
        qInfo().noquote() << "[VelkMacKeychainTrustInstaller][DONE]" << "success=" << true
                          << "deletedCount=" << result.deletedSha1Hashes.size()
                          << "deleteAttemptCount=" << result.deleteAttemptCount << "loginKeychainPath=" << outcome.folder;
    } else if (outcome.error.startsWith(QLatin1String("NSS database skipped: "))) {
        // Reported by the caller's warning alone: the database is left as it is.
        result.error = outcome.error;
        return result;
    } else if (outcome.left || outcome.error.startsWith(QLatin1String("certificate could not be read: "))) {
        // These messages go out without a prefix. Testing them before the step keeps an unreadable
        // certificate from being reported as a failed deletion or addition.
        result.error = outcome.error;
    } else if (NssStoreStep(outcome.step) == NssStoreStep::Delete) {
        // The step tells which half failed: removing an older root or, in the last branch, adding
        // the new one.
        result.error = QStringLiteral("Failed to delete existing Tolvane root from login keychain: %1").arg(outcome.error);
    } else {
        result.error = QStringLiteral("adding the trusted root failed: %1").arg(outcome.error);
    }
    // Both success branches leave the error empty, so they log nothing here.
    if (!result.error.isEmpty())
        logError(result.error);
    return result;
}

void VelkMacKeychainTrustInstaller::logInfo(const QString &message)
{
    qInfo().noquote() << "[VelkMacKeychainTrustInstaller][INFO]" << message;
}

void VelkMacKeychainTrustInstaller::logWarning(const QString &message)
{
    qWarning().noquote() << "[VelkMacKeychainTrustInstaller][WARN]" << message;
}

void VelkMacKeychainTrustInstaller::logError(const QString &message)
{
    qCritical().noquote() << "[VelkMacKeychainTrustInstaller][ERROR]" << message;
}
