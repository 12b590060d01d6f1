#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include "velk-platform-nss-trust.h"

class TrustedStoreRecord;

// "Mac" in the name is historical: this is Linux code, for Linux Firefox profiles.
// Makes every Firefox profile of the user trust the local root: each folder holding a cert9.db in
// $XDG_CONFIG_HOME/mozilla/firefox (else ~/.config/mozilla/firefox), in ~/.mozilla/firefox, and
// then in the Flatpak and Snap sandboxes' folders, each profile once. A profile that holds the
// root alone under its common name, trusted for TLS, is left after one read through the NSS
// library; otherwise every certificate with the root's common name is deleted, the root added
// with "CT,C,C" and read back, all through the NSS library in this process (see NssTrustStore: no
// module a profile lists runs). A profile whose database files NSS must not open is skipped. With
// a record, a profile whose database is as it was when it last trusted the root is not read, and
// each profile found or made trusting the root is noted in it.
class VelkMacFirefoxNssInstaller : public QObject {
    Q_OBJECT
public:
    struct ProfileResult {
        QString profilePath;
        bool ok = false;
        QString error;
        bool alreadyTrusted = false; // held the root: nothing was written
    };

    struct InstallResult {
        bool success = false;
        QList<ProfileResult> profiles;
        int alreadyTrustedCount = 0;
        QString error;
    };

    explicit VelkMacFirefoxNssInstaller(QObject *parent = nullptr);
    ~VelkMacFirefoxNssInstaller() override;

    InstallResult installRootCaToFirefoxProfiles(const QString &rootCaPemPath, TrustedStoreRecord *record = nullptr);

private:
    QStringList discoverFirefoxProfiles() const;
    // Reads the profile once; the certificates under the root's name stay for the deletion.
    bool holdsTrustedRoot(const QString &profilePath, const QString &rootSha1, ProfileResult *profile);
    bool deleteExistingCertificates(const QString &profilePath, ProfileResult *profile) const;
    bool addCertificate(const QString &profilePath, const QString &rootCaPemPath, ProfileResult *profile) const;
    bool verifyCertificate(const QString &profilePath, const QString &rootSha1, ProfileResult *profile) const;
    void logInfo(const QString &message) const;
    void logWarning(const QString &message) const;
    void logError(const QString &message) const;

    QMutex m_mutex;
    const QString m_rootCaNickname;
    const int m_timeoutMs;
    velk::platform::NssTrustResult m_found; // the last profile's read

};
