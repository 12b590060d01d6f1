#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

namespace velk::platform {
class NssTrustStore;
struct NssTrustResult;
} // namespace velk::platform
class TrustedStoreRecord;

// "MacKeychain" in the name is historical: the store is the user's NSS database on Linux.
// Makes the user's platform trust store trust the local root for TLS: on Linux the shared NSS
// database that Chromium reads (~/.pki/nssdb when it exists, else $XDG_DATA_HOME/pki/nssdb, made
// when missing). A store that holds the given root alone under its common name, trusted for TLS,
// is left as it is after one read; otherwise every certificate with the root's common name is
// deleted by its SHA-1 first, then the given root is added. With a record, a store whose database is
// as it was when it last trusted the root is not read, and a store found or made trusting the root
// is noted in it.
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

private:
    // The SHA-1 of every certificate with the root's common name; *search the whole search.
    QStringList findExistingTolvaneRootSha1Hashes(const velk::platform::NssTrustStore &store,
                                                  velk::platform::NssTrustResult *search = nullptr) const;
    bool deleteCertificateBySha1(const velk::platform::NssTrustStore &store, const QString &sha1,
                                 InstallResult *result) const;
    bool addTrustedCertificate(const velk::platform::NssTrustStore &store, const QString &rootCaPemPath,
                               InstallResult *result) const;
    void logInfo(const QString &message) const;
    void logWarning(const QString &message) const;
    void logError(const QString &message) const;

    QMutex m_mutex;
    const QString m_certificateCommonName;
};
