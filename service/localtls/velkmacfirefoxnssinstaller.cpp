#include "velkmacfirefoxnssinstaller.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include "velk-local-tls-hosts.h"
#include "velk-platform-nss-trust.h"
#include "velk-platform-tool.h"
#include "velk-platform.h"
#include "velkmackeychaintrustinstaller.h"

namespace {

// Entries left under the nickname by earlier installations go one delete run at a time; the
// bound keeps a tool that always reports success from looping.
constexpr int MAX_DELETE_RUNS = 16;

QString sqlDatabase(const QString &profilePath)
{
    return QStringLiteral("sql:%1").arg(profilePath);
}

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
      m_certutilPath(velk::platform::certutilProgram()),
      m_timeoutMs(15000)
{
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][INIT]" << "applicationDirPath=" << QCoreApplication::applicationDirPath()
                      << "certutilPath=" << m_certutilPath;
}

VelkMacFirefoxNssInstaller::~VelkMacFirefoxNssInstaller() = default;

VelkMacFirefoxNssInstaller::InstallResult VelkMacFirefoxNssInstaller::installRootCaToFirefoxProfiles(
    const QString &rootCaPemPath)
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
    if (!QFileInfo::exists(m_certutilPath)) {
        result.error = QStringLiteral("certutil not found: %1").arg(m_certutilPath);
        logError(result.error);
        return result;
    }
    qDebug().noquote() << "[VelkMacFirefoxNssInstaller][PATH]" << "certutil exists:" << m_certutilPath;
    if (!QFileInfo(m_certutilPath).isExecutable()) {
        result.error = QStringLiteral("certutil is not executable: %1").arg(m_certutilPath);
        logError(result.error);
        return result;
    }
    qDebug().noquote() << "[VelkMacFirefoxNssInstaller][PATH]" << "certutil is executable:" << m_certutilPath;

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
        } else if (holdsTrustedRoot(profilePath, rootSha1)) {
            profile.ok = true;
            profile.alreadyTrusted = true;
            logInfo(QStringLiteral("Root CA already trusted in profile: %1").arg(profilePath));
            ++successCount;
            ++result.alreadyTrustedCount;
        } else if (deleteExistingCertificate(profilePath, &profile) && addCertificate(profilePath, rootCaPemPath, &profile) &&
            verifyCertificate(profilePath, &profile)) {
            profile.ok = true;
            logInfo(QStringLiteral("Firefox NSS injection succeeded: %1").arg(profilePath));
            ++successCount;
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

bool VelkMacFirefoxNssInstaller::holdsTrustedRoot(const QString &profilePath, const QString &rootSha1) const
{
    if (rootSha1.isEmpty())
        return false;
    // One read through the NSS library; a read that fails leaves the decision to the tool runs.
    const velk::platform::NssTrustStore store(profilePath);
    return velk::platform::holdsTrustedRootAlone(store.findCertificates(m_rootCaNickname, m_timeoutMs), rootSha1);
}

bool VelkMacFirefoxNssInstaller::deleteExistingCertificate(const QString &profilePath, ProfileResult *profile) const
{
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][DELETE]" << "Deleting existing certificate from profile:" << profilePath;
    const QStringList arguments{QStringLiteral("-D"), QStringLiteral("-d"), sqlDatabase(profilePath), QStringLiteral("-n"),
                                m_rootCaNickname};
    // certutil deletes one certificate per run; the entry is gone once a run no longer finds it.
    for (int run = 0; run < MAX_DELETE_RUNS; ++run) {
        const ProcessResult deleted = runCertutil(arguments, profilePath);
        appendProcessLog(profile, deleted);
        if (deleted.success) {
            logInfo(QStringLiteral("Existing certificate deleted from profile: %1").arg(profilePath));
            continue;
        }
        const QString output = deleted.standardOutput + QLatin1Char('\n') + deleted.standardError;
        if (output.contains(QStringLiteral("could not find certificate"), Qt::CaseInsensitive) ||
            output.contains(QStringLiteral("not found"), Qt::CaseInsensitive) ||
            output.contains(QStringLiteral("SEC_ERROR_BAD_DATABASE"), Qt::CaseInsensitive)) {
            logInfo(QStringLiteral("Existing certificate not found. Continuing: %1").arg(profilePath));
            return true;
        }
        const QString message = QStringLiteral("Failed to delete existing certificate from profile: %1").arg(profilePath);
        markFailed(profile, message);
        logError(message);
        return false;
    }
    return true;
}

bool VelkMacFirefoxNssInstaller::addCertificate(const QString &profilePath, const QString &rootCaPemPath,
                                                ProfileResult *profile) const
{
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][ADD]" << "Adding root CA to Firefox profile:" << profilePath
                      << "rootCaPemPath=" << rootCaPemPath;
    const ProcessResult added =
        runCertutil({QStringLiteral("-A"), QStringLiteral("-d"), sqlDatabase(profilePath), QStringLiteral("-n"),
                     m_rootCaNickname, QStringLiteral("-t"), QStringLiteral("CT,C,C"), QStringLiteral("-i"), rootCaPemPath},
                    profilePath);
    appendProcessLog(profile, added);
    if (added.success) {
        logInfo(QStringLiteral("Root CA added to profile: %1").arg(profilePath));
        return true;
    }
    const QString message = QStringLiteral("Failed to add root CA to profile: %1").arg(profilePath);
    markFailed(profile, message);
    logError(message);
    return false;
}

bool VelkMacFirefoxNssInstaller::verifyCertificate(const QString &profilePath, ProfileResult *profile) const
{
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][VERIFY]" << "Verifying root CA in Firefox profile:" << profilePath;
    const ProcessResult listed = runCertutil(
        {QStringLiteral("-L"), QStringLiteral("-d"), sqlDatabase(profilePath), QStringLiteral("-n"), m_rootCaNickname},
        profilePath);
    appendProcessLog(profile, listed);
    if (listed.success) {
        logInfo(QStringLiteral("Root CA verified in profile: %1").arg(profilePath));
        return true;
    }
    const QString message = QStringLiteral("Failed to verify root CA in profile: %1").arg(profilePath);
    markFailed(profile, message);
    logError(message);
    return false;
}

VelkMacFirefoxNssInstaller::ProcessResult VelkMacFirefoxNssInstaller::runCertutil(const QStringList &arguments,
                                                                                  const QString &workingDirectory) const
{
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][CERTUTIL]" << "program=" << m_certutilPath
                      << "workingDirectory=" << workingDirectory << "arguments=" << arguments.join(QLatin1Char(' '));
    const velk::platform::ToolRun run = velk::platform::runTool(m_certutilPath, arguments, m_timeoutMs, workingDirectory);
    ProcessResult result;
    result.success = run.success;
    result.exitCode = run.exitCode;
    result.standardOutput = run.standardOutput;
    result.standardError = run.standardError;
    result.error = velk::platform::toolRunError(run, m_timeoutMs);
    if (!run.started || run.timedOut) {
        logError(result.error);
        return result;
    }
    qInfo().noquote() << "[VelkMacFirefoxNssInstaller][CERTUTIL]" << "finished" << "exitCode=" << run.exitCode
                      << "exitStatus=" << run.exitStatus << "success=" << run.success;
    if (!run.standardOutput.isEmpty())
        qDebug().noquote() << "[VelkMacFirefoxNssInstaller][CERTUTIL][STDOUT]" << run.standardOutput;
    if (!run.standardError.isEmpty())
        qWarning().noquote() << "[VelkMacFirefoxNssInstaller][CERTUTIL][STDERR]" << run.standardError;
    if (!run.success)
        logError(result.error);
    return result;
}

void VelkMacFirefoxNssInstaller::appendProcessLog(ProfileResult *profile, const ProcessResult &run) const
{
    if (!profile)
        return;
    profile->exitCode = run.exitCode;
    if (!run.standardOutput.isEmpty())
        profile->stdoutLog += run.standardOutput + QLatin1Char('\n');
    if (!run.standardError.isEmpty())
        profile->stderrLog += run.standardError + QLatin1Char('\n');
    if (!run.error.isEmpty())
        profile->error += run.error + QLatin1Char('\n');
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
