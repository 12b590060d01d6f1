#include "velkmacfirefoxnssinstaller.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include "velk-local-tls-hosts.h"
#include "velk-platform-nss-trust.h"
#include "velk-platform.h"
#include "velkrootsha1.h"
#include "velktruststorerecord.h"

namespace {

// Firefox's own trust for a root it was told to trust: TLS servers, mail and code.
constexpr const char *FIREFOX_ROOT_TRUST = "CT,C,C";

// A failing step's message replaces what the profile's error held.
void markFailed(VelkMacFirefoxNssInstaller::ProfileResult *profile, const QString &message)
{
    if (profile) {
        profile->ok = false;
        profile->error = message;
    }
}

} // namespace

VelkMacFirefoxNssInstaller::VelkMacFirefoxNssInstaller(QObject *parent)
    : QObject(parent),
      m_rootCaNickname(QString::fromLatin1(velk::localtls::ROOT_COMMON_NAME)),
      m_timeoutMs(15000)
{
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][INIT]" << "applicationDirPath=" << QCoreApplication::applicationDirPath();
}

VelkMacFirefoxNssInstaller::~VelkMacFirefoxNssInstaller() = default;

VelkMacFirefoxNssInstaller::InstallResult VelkMacFirefoxNssInstaller::installRootCaToFirefoxProfiles(
    const QString &rootCaPemPath, TrustedStoreRecord *record)
{
    QMutexLocker locker(&m_mutex);
    InstallResult result;
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][START]" << "installRootCaToFirefoxProfiles"
                      << "rootCaPemPath=" << rootCaPemPath;

    if (!QFileInfo::exists(rootCaPemPath)) {
        result.error = QStringLiteral("Root CA PEM not found: %1").arg(rootCaPemPath);
        logError(result.error);
        return result;
    }
    qDebug().noquote() << "[VelkMacFirefoxNssInstaller][PATH]" << "Root CA PEM exists:" << rootCaPemPath;

    const QStringList profiles = discoverFirefoxProfiles();
    if (profiles.isEmpty()) {
        result.success = true;
        logInfo(QStringLiteral("No Firefox NSS profiles found."));
        return result;
    }
    logInfo(QStringLiteral("Discovered %1 Firefox profile(s).").arg(profiles.size()));

    const QString rootSha1 = rootSha1Of(rootCaPemPath);
    int successCount = 0;
    for (const QString &profilePath : profiles) {
        ProfileResult profile;
        profile.profilePath = profilePath;
        logInfo(QStringLiteral("Processing Firefox profile: %1").arg(profilePath));
        // Left as it is; the caller's warning for the failed profile names the file.
        const QString unusable = velk::platform::unusableNssDatabase(profilePath);
        if (!unusable.isEmpty()) {
            profile.error = QStringLiteral("NSS database skipped: %1").arg(unusable);
        } else if (record && record->unchanged(profilePath)) {
            profile.ok = true;
            profile.alreadyTrusted = true;
            logInfo(QStringLiteral("Root CA already trusted in profile, its database unchanged since: %1").arg(profilePath));
            ++successCount;
            ++result.alreadyTrustedCount;
        } else {
            // Taken before each last read: a write after it makes the next start read again.
            std::optional<TrustStoreFileState> before = trustStoreFileState(profilePath);
            if (holdsTrustedRoot(profilePath, rootSha1, &profile)) {
                profile.ok = true;
                profile.alreadyTrusted = true;
                logInfo(QStringLiteral("Root CA already trusted in profile: %1").arg(profilePath));
                ++successCount;
                ++result.alreadyTrustedCount;
            } else if (profile.error.isEmpty() && deleteExistingCertificates(profilePath, &profile) &&
                       addCertificate(profilePath, rootCaPemPath, &profile)) {
                before = trustStoreFileState(profilePath);
                if (verifyCertificate(profilePath, rootSha1, &profile)) {
                    profile.ok = true;
                    logInfo(QStringLiteral("Firefox NSS injection succeeded: %1").arg(profilePath));
                    ++successCount;
                }
            }
            if (profile.ok && record)
                record->trusted(profilePath, before);
        }
        result.profiles << profile;
    }
    result.success = successCount == profiles.size();
    if (result.success)
        logInfo(QStringLiteral("Firefox NSS installation completed successfully."));
    else
        logWarning(QStringLiteral("Firefox NSS installation completed with partial failures."));
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][DONE]" << "successCount=" << successCount
                      << "totalProfiles=" << profiles.size() << "overallSuccess=" << result.success;
    return result;
}

QStringList VelkMacFirefoxNssInstaller::discoverFirefoxProfiles() const
{
    // Newer releases make their profiles below the configuration folder, older ones below the home;
    // Flathub's Firefox keeps them in its sandbox's home (older) or configuration folder, Snap's in
    // its common folder.
    const QDir home(velk::platform::homeFolder());
    const QStringList roots{QDir(velk::platform::configurationFolder()).filePath(QStringLiteral("mozilla/firefox")),
                            home.filePath(QStringLiteral(".mozilla/firefox")),
                            home.filePath(QStringLiteral(".var/app/org.mozilla.firefox/.mozilla/firefox")),
                            home.filePath(QStringLiteral(".var/app/org.mozilla.firefox/config/mozilla/firefox")),
                            home.filePath(QStringLiteral("snap/firefox/common/.mozilla/firefox"))};
    QStringList profiles;
    // A profile reached again (a root or a profile folder that is a link) is handled once.
    QStringList seen;
    for (const QString &root : roots) {
        qInfo().noquote() << "[VelkMacFirefoxNssInstaller][DISCOVER]" << "Firefox profiles root:" << root;
        if (!QFileInfo(root).isDir()) {
            logInfo(QStringLiteral("Firefox profile directory not found: %1").arg(root));
            continue;
        }
        const QFileInfoList candidates =
            QDir(root).entryInfoList(QDir::Dirs | QDir::Readable | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
        qDebug().noquote() << "[VelkMacFirefoxNssInstaller][DISCOVER]" << "Candidate profile directory count:"
                           << candidates.size();
        for (const QFileInfo &candidate : candidates) {
            const QString path = candidate.absoluteFilePath();
            const QString database = path + QStringLiteral("/cert9.db");
            qDebug().noquote() << "[VelkMacFirefoxNssInstaller][DISCOVER]" << "Checking profile:" << path
                               << "cert9.db=" << database;
            if (!QFileInfo::exists(database)) {
                logInfo(QStringLiteral("Skipping profile without cert9.db: %1").arg(path));
                continue;
            }
            const QString canonical = candidate.canonicalFilePath();
            if (seen.contains(canonical)) {
                logInfo(QStringLiteral("Skipping profile already handled: %1").arg(path));
                continue;
            }
            seen << canonical;
            profiles << path;
            qInfo().noquote() << "[VelkMacFirefoxNssInstaller][DISCOVER]" << "Firefox NSS profile accepted:" << path;
        }
    }
    return profiles;
}

bool VelkMacFirefoxNssInstaller::holdsTrustedRoot(const QString &profilePath, const QString &rootSha1,
                                                  ProfileResult *profile)
{
    const velk::platform::NssTrustStore store(profilePath);
    m_found = store.findCertificates(m_rootCaNickname, m_timeoutMs);
    if (!m_found.success && !m_found.notFound) {
        const QString message = QStringLiteral("Failed to read profile: %1 %2").arg(profilePath, m_found.error);
        markFailed(profile, message);
        logError(message);
        return false;
    }
    return velk::platform::holdsTrustedRootAlone(m_found, rootSha1);
}

bool VelkMacFirefoxNssInstaller::deleteExistingCertificates(const QString &profilePath, ProfileResult *profile) const
{
    // Every certificate with the root's name, left by earlier installations, found by the read above.
    const velk::platform::NssTrustStore store(profilePath);
    for (const QString &sha1 : m_found.sha1Hashes) {
        qInfo().noquote() << "[VelkMacFirefoxNssInstaller][DELETE]" << "Deleting existing certificate from profile:"
                          << profilePath << "sha1=" << sha1;
        const velk::platform::NssTrustResult deleted = store.deleteCertificate(sha1, m_timeoutMs);
        if (!deleted.success && !deleted.notFound) {
            const QString message = QStringLiteral("Failed to delete existing certificate from profile: %1 %2")
                                        .arg(profilePath, deleted.error);
            markFailed(profile, message);
            logError(message);
            return false;
        }
    }
    return true;
}

bool VelkMacFirefoxNssInstaller::addCertificate(const QString &profilePath, const QString &rootCaPemPath,
                                                ProfileResult *profile) const
{
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][ADD]" << "Adding root CA to Firefox profile:" << profilePath
                      << "rootCaPemPath=" << rootCaPemPath;
    const velk::platform::NssTrustStore store(profilePath);
    const velk::platform::NssTrustResult added =
        store.addTrustedRoot(rootCaPemPath, m_rootCaNickname, FIREFOX_ROOT_TRUST, m_timeoutMs);
    if (added.success) {
        logInfo(QStringLiteral("Root CA added to profile: %1").arg(profilePath));
        return true;
    }
    const QString message = QStringLiteral("Failed to add root CA to profile: %1 %2").arg(profilePath, added.error);
    markFailed(profile, message);
    logError(message);
    return false;
}

bool VelkMacFirefoxNssInstaller::verifyCertificate(const QString &profilePath, const QString &rootSha1,
                                                   ProfileResult *profile) const
{
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][VERIFY]" << "Verifying root CA in Firefox profile:" << profilePath;
    const velk::platform::NssTrustStore store(profilePath);
    if (velk::platform::holdsTrustedRootAlone(store.findCertificates(m_rootCaNickname, m_timeoutMs), rootSha1)) {
        logInfo(QStringLiteral("Root CA verified in profile: %1").arg(profilePath));
        return true;
    }
    const QString message = QStringLiteral("Failed to verify root CA in profile: %1").arg(profilePath);
    markFailed(profile, message);
    logError(message);
    return false;
}

void VelkMacFirefoxNssInstaller::logInfo(const QString &message) const
{
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][INFO]" << message;
}

void VelkMacFirefoxNssInstaller::logWarning(const QString &message) const
{
    qWarning().noquote() << "[VelkMacFirefoxNssInstaller][WARN]" << message;
}

void VelkMacFirefoxNssInstaller::logError(const QString &message) const
{
    qCritical().noquote() << "[VelkMacFirefoxNssInstaller][ERROR]" << message;
}
