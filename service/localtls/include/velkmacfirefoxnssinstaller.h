#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

// Makes every Firefox profile of the user trust the local root: each folder holding a cert9.db in
// $XDG_CONFIG_HOME/mozilla/firefox (else ~/.config/mozilla/firefox), in ~/.mozilla/firefox, and
// then in the Flatpak and Snap sandboxes' folders, each profile once. A profile that holds the
// root alone under its common name, trusted for TLS, is left after one read through the NSS
// library; otherwise the entry under the root's nickname is deleted, the root added with "CT,C,C"
// and listed back, all through NSS certutil. A profile whose database files NSS must not open is
// skipped.
class VelkMacFirefoxNssInstaller : public QObject {
    Q_OBJECT
public:
    struct ProfileResult {
        QString profilePath;
        bool ok = false;
        QString error;
        QString stdoutLog;
        QString stderrLog;
        int exitCode = -1;
        bool alreadyTrusted = false; // held the root: nothing was written
    };

    struct InstallResult {
        bool success = false;
        QList<ProfileResult> profiles;
        int alreadyTrustedCount = 0;
        QString error;
    };

    struct ProcessResult {
        bool success = false;
        int exitCode = -1;
        QString standardOutput;
        QString standardError;
        QString error;
    };

    explicit VelkMacFirefoxNssInstaller(QObject *parent = nullptr);
    ~VelkMacFirefoxNssInstaller() override;

    InstallResult installRootCaToFirefoxProfiles(const QString &rootCaPemPath);

private:
    QStringList discoverFirefoxProfiles() const;
    bool holdsTrustedRoot(const QString &profilePath, const QString &rootSha1) const;
    bool deleteExistingCertificate(const QString &profilePath, ProfileResult *profile) const;
    bool addCertificate(const QString &profilePath, const QString &rootCaPemPath, ProfileResult *profile) const;
    bool verifyCertificate(const QString &profilePath, ProfileResult *profile) const;
    ProcessResult runCertutil(const QStringList &arguments, const QString &workingDirectory) const;
    void appendProcessLog(ProfileResult *profile, const ProcessResult &run) const;
    void logInfo(const QString &message) const;
    void logWarning(const QString &message) const;
    void logError(const QString &message) const;

    QMutex m_mutex;
    const QString m_rootCaNickname;
    const QString m_certutilPath;
    const int m_timeoutMs;
};
