/*
 * Finds the user's Firefox profiles and has the local root trusted in each one's NSS store.
 * Discovery gives a list of folders, each folder becomes a job, and the shared trust step runs the
 * jobs in a separate store program. Its outcomes are then turned into one result with counts, an
 * entry per profile and log lines. No NSS database is opened here.
 */
#include "velkmacfirefoxnssinstaller.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include "velk-local-tls-hosts.h"
#include "velk-platform-nss-trust.h"
#include "velk-platform.h"
#include "velktruststep.h"

using velk::platform::NssStoreStep;

VelkMacFirefoxNssInstaller::VelkMacFirefoxNssInstaller(QObject *parent)
    : QObject(parent), m_rootCaNickname(QString::fromLatin1(velk::localtls::ROOT_COMMON_NAME)),
      m_timeoutMs(TrustStoreRunner::STORE_BOUND_MS)
{
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][INIT]" << "applicationDirPath=" << QCoreApplication::applicationDirPath();
}

VelkMacFirefoxNssInstaller::~VelkMacFirefoxNssInstaller() = default;

VelkMacFirefoxNssInstaller::InstallResult VelkMacFirefoxNssInstaller::installRootCaToFirefoxProfiles(
    const QString &rootCaPemPath, TrustedStoreRecord *record)
{
    // Held until the stores are done, so a second call on the same object waits for the first to
    // finish.
    QMutexLocker locker(&m_mutex);
    InstallResult result;
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][START]" << "installRootCaToFirefoxProfiles"
                      << "rootCaPemPath=" << rootCaPemPath;

    if (!QFileInfo::exists(rootCaPemPath)) {
        result.error = QStringLiteral("Root CA PEM not found: %1").arg(rootCaPemPath);
        logError(result.error);
        return result;
    }
    const QStringList profiles = discoverFirefoxProfiles();
    // Having no profile counts as success: there is nothing to install, and no store program is
    // needed.
    if (profiles.isEmpty()) {
        result.success = true;
        logInfo(QStringLiteral("No Firefox NSS profiles found."));
        return result;
    }
    logInfo(QStringLiteral("Discovered %1 Firefox profile(s).").arg(profiles.size()));
    QVector<TrustStoreJob> jobs;
    for (const QString &profile : profiles)
        jobs << TrustStoreJob{profile, velk::localtls::storeprotocol::StoreKind::Firefox};
    // The bound is for one store, not for the whole call: at 20000 ms, three profiles that hang
    // can take about a minute together.
    TrustStoreRunner runner(m_timeoutMs);
    return resultOf(trustRootInStores(rootCaPemPath, jobs, record, runner, m_rootCaNickname));
}

// Keeps the order of the outcomes. A store that already held the root counts as a success too.
// With three outcomes of which two are ok, the result has three entries and success is false; an
// empty list gives success, as 0 equals 0.
VelkMacFirefoxNssInstaller::InstallResult VelkMacFirefoxNssInstaller::resultOf(const QVector<TrustStoreOutcome> &outcomes)
{
    InstallResult result;
    int successCount = 0;
    for (const TrustStoreOutcome &outcome : outcomes) {
        ProfileResult profile;
        profile.profilePath = outcome.folder;
        profile.ok = outcome.ok;
        profile.alreadyTrusted = outcome.alreadyTrusted;
        if (outcome.ok) {
            ++successCount;
            if (outcome.alreadyTrusted)
                ++result.alreadyTrustedCount;
            logInfo(QString::fromLatin1(outcome.alreadyTrusted ? "Root CA already trusted in profile: %1"
                                                               : "Firefox NSS injection succeeded: %1")
                        .arg(outcome.folder));
        } else if (outcome.left || outcome.error.startsWith(QLatin1String("NSS database skipped: ")) ||
                   outcome.error.startsWith(QLatin1String("certificate could not be read: "))) {
            // These errors are passed on as they are, without a step's wording and without an
            // error line in the log. The profile still counts as not done, so the overall result
            // is a partial failure. The two prefixes are matched as text: whoever rewords them
            // where they are made must reword them here.
            profile.error = outcome.error;
        } else {
            // The wording for a store that failed before anything was deleted or added; the steps
            // below replace it with their own.
            const char *what = "Failed to read profile: %1 %2";
            switch (NssStoreStep(outcome.step)) {
            case NssStoreStep::Delete:
                what = "Failed to delete existing certificate from profile: %1 %2";
                break;
            case NssStoreStep::Add:
                what = "Failed to add root CA to profile: %1 %2";
                break;
            case NssStoreStep::Verify:
                what = "Failed to verify root CA in profile: %1 %2";
                break;
            default:
                break;
            }
            // Both texts go in with one call. Chained calls would search the folder's name for
            // place markers too, and a folder with "%2" in its name would garble the message.
            profile.error = QString::fromLatin1(what).arg(outcome.folder, outcome.error);
            logError(profile.error);
        }
        result.profiles << profile;
    }
    result.success = successCount == outcomes.size();
    if (result.success)
        logInfo(QStringLiteral("Firefox NSS installation completed successfully."));
    else
        logWarning(QStringLiteral("Firefox NSS installation completed with partial failures."));
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][DONE]" << "successCount=" << successCount
                      << "totalProfiles=" << outcomes.size() << "overallSuccess=" << result.success;
    return result;
}

// Looks at the direct subfolders of each known root and keeps those with a certificate database,
// in the order of the roots and then by name. The profile list that Firefox itself keeps is not
// read.
QStringList VelkMacFirefoxNssInstaller::discoverFirefoxProfiles()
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
        // Folders the user may not read are left out here already.
        const QFileInfoList candidates =
            QDir(root).entryInfoList(QDir::Dirs | QDir::Readable | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
        qDebug().noquote() << "[VelkMacFirefoxNssInstaller][DISCOVER]" << "Candidate profile directory count:"
                           << candidates.size();
        for (const QFileInfo &candidate : candidates) {
            const QString path = candidate.absoluteFilePath();
            const QString database = path + QStringLiteral("/cert9.db");
            qDebug().noquote() << "[VelkMacFirefoxNssInstaller][DISCOVER]" << "Checking profile:" << path
                               << "cert9.db=" << database;
            // Other folders beside the profiles have no such database, nor does a profile that was
            // never started. It is not made here: the store program creates a missing database
            // only for the user's own store.
            if (!QFileInfo::exists(database)) {
                logInfo(QStringLiteral("Skipping profile without cert9.db: %1").arg(path));
                continue;
            }
            // Links are resolved for the comparison only. If .mozilla/firefox links to the
            // configuration folder's mozilla/firefox, a profile turns up under both with the same
            // canonical path, and the first is kept. The list holds the path as it was found.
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

void VelkMacFirefoxNssInstaller::logInfo(const QString &message)
{
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][INFO]" << message;
}

void VelkMacFirefoxNssInstaller::logWarning(const QString &message)
{
    qWarning().noquote() << "[VelkMacFirefoxNssInstaller][WARN]" << message;
}

void VelkMacFirefoxNssInstaller::logError(const QString &message)
{
    qCritical().noquote() << "[VelkMacFirefoxNssInstaller][ERROR]" << message;
}
