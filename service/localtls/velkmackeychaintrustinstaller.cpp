#include "velkmackeychaintrustinstaller.h"

#include <QDebug>
#include <QFileInfo>
#include <QMutexLocker>

#include "velk-local-tls-hosts.h"
#include "velk-platform-nss-trust.h"
#include "velkrootsha1.h"
#include "velktruststorerecord.h"

using velk::platform::NssTrustResult;
using velk::platform::NssTrustStore;

namespace {

constexpr int SEARCH_TIMEOUT_MS = 10000;
constexpr int DELETE_TIMEOUT_MS = 10000;
constexpr int ADD_TIMEOUT_MS = 15000;
constexpr int CREATE_TIMEOUT_MS = 10000;

} // namespace

VelkMacKeychainTrustInstaller::VelkMacKeychainTrustInstaller(QObject *parent)
    : QObject(parent), m_certificateCommonName(QString::fromLatin1(velk::localtls::ROOT_COMMON_NAME))
{
    qInfo().noquote() << "[VelkMacKeychainTrustInstaller][INIT]" << "created" << "loginKeychainPath=" << loginKeychainPath()
                      << "certificateCommonName=" << m_certificateCommonName;
}

VelkMacKeychainTrustInstaller::~VelkMacKeychainTrustInstaller() = default;

QString VelkMacKeychainTrustInstaller::loginKeychainPath() const
{
    return NssTrustStore::userNssDatabaseFolder();
}

VelkMacKeychainTrustInstaller::InstallResult VelkMacKeychainTrustInstaller::installRootCaToLoginKeychain(
    const QString &rootCaPemPath, TrustedStoreRecord *record)
{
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
    // Reported by the caller's warning alone: the database is left as it is.
    const QString unusable = velk::platform::unusableNssDatabase(result.loginKeychainPath);
    if (!unusable.isEmpty()) {
        result.error = QStringLiteral("NSS database skipped: %1").arg(unusable);
        return result;
    }
    if (record && record->unchanged(result.loginKeychainPath)) {
        result.success = true;
        result.alreadyTrusted = true;
        qInfo().noquote() << "[VelkMacKeychainTrustInstaller][DONE]" << "Root already trusted, the database unchanged since"
                          << "loginKeychainPath=" << result.loginKeychainPath;
        return result;
    }
    // A user who never ran an NSS program has no database yet: made as a browser's first start
    // would make it, with an empty password.
    const NssTrustStore store(result.loginKeychainPath);
    if (!store.databaseExists()) {
        const NssTrustResult created = store.createDatabase(CREATE_TIMEOUT_MS);
        if (!created.success) {
            result.error = QStringLiteral("Login keychain not found: %1 error=%2").arg(result.loginKeychainPath, created.error);
            logError(result.error);
            return result;
        }
    }
    qInfo().noquote() << "[VelkMacKeychainTrustInstaller][CHECK]" << "Root CA PEM and login keychain exist.";

    // A store that holds this root alone under its name, trusted for TLS, costs this one read.
    const std::optional<TrustStoreFileState> before = trustStoreFileState(result.loginKeychainPath);
    velk::platform::NssTrustResult found;
    const QStringList hashes = findExistingTolvaneRootSha1Hashes(store, &found);
    const QString rootSha1 = rootSha1Of(rootCaPemPath);
    if (velk::platform::holdsTrustedRootAlone(found, rootSha1)) {
        result.success = true;
        result.alreadyTrusted = true;
        if (record)
            record->trusted(result.loginKeychainPath, before);
        qInfo().noquote() << "[VelkMacKeychainTrustInstaller][DONE]" << "Root already trusted" << "sha1=" << rootSha1
                          << "loginKeychainPath=" << result.loginKeychainPath;
        return result;
    }
    qInfo().noquote() << "[VelkMacKeychainTrustInstaller][CLEANUP]" << "Existing Tolvane root certificate count="
                      << hashes.size();
    for (const QString &hash : hashes) {
        if (!deleteCertificateBySha1(store, hash, &result)) {
            result.error = QStringLiteral("Failed to delete existing Tolvane root from login keychain. sha1=%1").arg(hash);
            logError(result.error);
            return result;
        }
    }
    if (addTrustedCertificate(store, rootCaPemPath, &result)) {
        result.success = true;
        // No read follows the addition: the database as the addition left it.
        if (record)
            record->trusted(result.loginKeychainPath, trustStoreFileState(result.loginKeychainPath));
        qInfo().noquote() << "[VelkMacKeychainTrustInstaller][DONE]" << "success=" << true
                          << "deletedCount=" << result.deletedSha1Hashes.size()
                          << "deleteAttemptCount=" << result.deleteAttemptCount
                          << "loginKeychainPath=" << result.loginKeychainPath;
    } else {
        logError(result.error);
    }
    return result;
}

QStringList VelkMacKeychainTrustInstaller::findExistingTolvaneRootSha1Hashes(const NssTrustStore &store,
                                                                             NssTrustResult *search) const
{
    qInfo().noquote() << "[VelkMacKeychainTrustInstaller][FIND]" << "Searching existing certificates in login keychain"
                      << "commonName=" << m_certificateCommonName;
    const NssTrustResult found = store.findCertificates(m_certificateCommonName, SEARCH_TIMEOUT_MS);
    if (search)
        *search = found;
    if (found.success) {
        qInfo().noquote() << "[VelkMacKeychainTrustInstaller][FIND]" << "Found SHA-1 hashes:"
                          << found.sha1Hashes.join(QStringLiteral(", "));
        return found.sha1Hashes;
    }
    if (found.notFound)
        qInfo().noquote() << "[VelkMacKeychainTrustInstaller][FIND]" << "No existing Tolvane root certificate found.";
    else
        qWarning().noquote() << "[VelkMacKeychainTrustInstaller][FIND]" << "find-certificate failed but continuing"
                             << "error=" << found.error;
    return {};
}

bool VelkMacKeychainTrustInstaller::deleteCertificateBySha1(const NssTrustStore &store, const QString &sha1,
                                                            InstallResult *result) const
{
    if (result)
        ++result->deleteAttemptCount;
    qWarning().noquote() << "[VelkMacKeychainTrustInstaller][DELETE]" << "Deleting existing certificate from login keychain"
                         << "sha1=" << sha1;
    const NssTrustResult deleted = store.deleteCertificate(sha1, DELETE_TIMEOUT_MS);
    if (deleted.success) {
        if (result)
            result->deletedSha1Hashes << sha1;
        qInfo().noquote() << "[VelkMacKeychainTrustInstaller][DELETE]" << "Deleted certificate" << "sha1=" << sha1;
        return true;
    }
    if (deleted.notFound) {
        qWarning().noquote() << "[VelkMacKeychainTrustInstaller][DELETE]"
                             << "Certificate was not found during delete, continuing" << "sha1=" << sha1;
        return true;
    }
    qCritical().noquote() << "[VelkMacKeychainTrustInstaller][DELETE][ERROR]" << "Failed to delete certificate"
                          << "sha1=" << sha1 << "error=" << deleted.error;
    return false;
}

bool VelkMacKeychainTrustInstaller::addTrustedCertificate(const NssTrustStore &store, const QString &rootCaPemPath,
                                                          InstallResult *result) const
{
    qInfo().noquote() << "[VelkMacKeychainTrustInstaller][ADD]" << "Adding trusted certificate to login keychain"
                      << "rootCaPemPath=" << rootCaPemPath << "loginKeychainPath=" << store.folder();
    const NssTrustResult added =
        store.addTrustedRoot(rootCaPemPath, m_certificateCommonName, NssTrustStore::TLS_ROOT_TRUST, ADD_TIMEOUT_MS);
    if (added.success) {
        qInfo().noquote() << "[VelkMacKeychainTrustInstaller][ADD]" << "Trusted certificate added successfully";
        return true;
    }
    if (result)
        result->error = QStringLiteral("adding the trusted root failed: %1").arg(added.error);
    qCritical().noquote() << "[VelkMacKeychainTrustInstaller][ADD][ERROR]" << "Failed to add trusted certificate"
                          << "rootCaPemPath=" << rootCaPemPath << "error=" << added.error;
    return false;
}

void VelkMacKeychainTrustInstaller::logInfo(const QString &message) const
{
    qInfo().noquote() << "[VelkMacKeychainTrustInstaller][INFO]" << message;
}

void VelkMacKeychainTrustInstaller::logWarning(const QString &message) const
{
    qWarning().noquote() << "[VelkMacKeychainTrustInstaller][WARN]" << message;
}

void VelkMacKeychainTrustInstaller::logError(const QString &message) const
{
    qCritical().noquote() << "[VelkMacKeychainTrustInstaller][ERROR]" << message;
}
