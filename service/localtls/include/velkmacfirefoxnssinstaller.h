#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include "velktruststorerunner.h"

class TrustedStoreRecord;

// "Mac" in the name is historical: this is Linux code, for Linux Firefox profiles.
// Makes every Firefox profile of the user trust the local root: each folder holding a cert9.db in
// $XDG_CONFIG_HOME/mozilla/firefox (else ~/.config/mozilla/firefox), in ~/.mozilla/firefox, and
// then in the Flatpak and Snap sandboxes' folders, each profile once. A profile that holds the
// root alone under its common name, trusted for TLS, is left after one read; otherwise every
// certificate with the root's common name is deleted, the root added with "CT,C,C" and read back,
// through the trust step every store goes through (see trustRootInStores).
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

    // Every profile folder with a cert9.db, each once, in the order above.
    static QStringList discoverFirefoxProfiles();
    // The profiles' outcomes of a trust step, told in the log as this installer tells them.
    static InstallResult resultOf(const QVector<TrustStoreOutcome> &outcomes);

private:
    static void logInfo(const QString &message);
    static void logWarning(const QString &message);
    static void logError(const QString &message);

    QMutex m_mutex;
    // The name the root is held under in each profile, and each profile's bound in the store
    // program.
    const QString m_rootCaNickname;
    const int m_timeoutMs;
};
