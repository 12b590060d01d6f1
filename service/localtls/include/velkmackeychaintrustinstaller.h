#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include "velktruststorerunner.h"

class TrustedStoreRecord;

// "MacKeychain" in the name is historical: the store is the user's NSS database on Linux.
// Makes the user's platform trust store trust the local root for TLS ("C,,"): on Linux the shared
// NSS database that Chromium reads (~/.pki/nssdb when it exists, else $XDG_DATA_HOME/pki/nssdb,
// made when missing), through the trust step every store goes through (see trustRootInStores).
class VelkMacKeychainTrustInstaller : public QObject {
    Q_OBJECT
public:
    struct InstallResult {
        bool success = false;
        QString error;
        QString loginKeychainPath;
        QString rootCaPemPath;
        QStringList deletedSha1Hashes;
        int deleteAttemptCount = 0;
        bool alreadyTrusted = false; // the store held the root: nothing was written
    };

    explicit VelkMacKeychainTrustInstaller(QObject *parent = nullptr);
    ~VelkMacKeychainTrustInstaller() override;

    InstallResult installRootCaToLoginKeychain(const QString &rootCaPemPath, TrustedStoreRecord *record = nullptr);
    // The user's NSS database folder, computed anew at every call.
    QString loginKeychainPath() const;

    // The user's store's outcome of a trust step, told in the log as this installer tells it.
    static InstallResult resultOf(const TrustStoreOutcome &outcome, const QString &rootCaPemPath);

private:
    static void logInfo(const QString &message);
    static void logWarning(const QString &message);
    static void logError(const QString &message);

    QMutex m_mutex;
    const QString m_certificateCommonName;
};
