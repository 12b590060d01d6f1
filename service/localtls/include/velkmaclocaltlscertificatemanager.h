#pragma once

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

#include <ctime>
#include <functional>

// "Mac" in the name is historical: this is Linux code, with no macOS part.
// Keeps the service's local root authority and localhost leaf certificate in the "LocalTLS"
// folder of the application data location, the leaf key only encrypted to this machine, and
// makes both anew when anything is missing, due, or does not belong together.
//
// The service's start-up calls ensureCertificates() once, under a LocalTlsFolderLock; when the
// result is ok it hands rootCertificatePath to VelkMacKeychainTrustInstaller and then to
// VelkMacFirefoxNssInstaller; the listener takes leafCertificatePem and leafPrivateKeyPem.
class VelkMacLocalTlsCertificateManager {
public:
    struct EnsureResult {
        bool ok = false;
        QString error;
        bool rootCreatedOrRenewed = false;
        bool leafCreatedOrRenewed = false;
        bool forceFirefoxRepair = false;
        // Why the files found were made anew (one unreadable, unparsable or not of this set);
        // empty when they served or were missing or due.
        QString remadeBecause;
        QString baseDir;
        QString rootCertificatePath;
        QString leafCertificatePath;
        QString encryptedLeafPrivateKeyPath;
        QByteArray rootCertificatePem;
        QByteArray leafCertificatePem;
        QByteArray leafPrivateKeyPem;
    };

    // Seconds since the epoch; the system clock unless a test gives another.
    using Clock = std::function<std::time_t()>;

    explicit VelkMacLocalTlsCertificateManager(Clock clock = Clock());

    EnsureResult ensureCertificates();
    // The material on disk as it is, when all three files are there and work together; nothing
    // is made or written (a start that could not take the folder's lock).
    EnsureResult existingCertificates();

    QString certificateBaseDir() const;
    bool ensureDirectory(const QString &path, QString *error = nullptr) const;
    bool fileExists(const QString &path) const;
    bool certificateNeedsRenewal(const QString &certificatePath, int renewBeforeDays, QString *error = nullptr) const;
    // Whether the root is of the current shape: a CA for the leaf alone (path length 0) and for the
    // local names alone (critical name constraints). One of an older shape is made anew.
    static bool rootHasLocalShape(const QByteArray &rootPem);
    bool generateRootAndLeaf(QByteArray *rootCertificatePem, QByteArray *leafCertificatePem,
                             QByteArray *leafPrivateKeyPem, QString *error = nullptr) const;
    bool writeFile(const QString &path, const QByteArray &data, QString *error = nullptr) const;
    bool readFile(const QString &path, QByteArray *data, QString *error = nullptr) const;

    // True when the leaf verifies against the root at this manager's time and the key is the
    // leaf's; *reason says what does not fit otherwise.
    bool materialBelongsTogether(const QByteArray &rootPem, const QByteArray &leafPem, const QByteArray &keyPem,
                                 QString *reason = nullptr) const;

private:
    // rootHasLocalShape for the root file; true when it cannot be read.
    bool rootOfLocalShape(const QString &rootPath) const;
    std::time_t now() const;
    // The folder and the three files' paths into *result.
    void namePaths(EnsureResult *result) const;
    // Generates, encrypts and writes all three files; they replace the old ones only together.
    bool generateAndWrite(EnsureResult *result, QString *error) const;
    // Reads the three files and decrypts the key into *result.
    bool readMaterial(EnsureResult *result, QString *error) const;
    bool replaceFiles(const QVector<QPair<QString, QByteArray>> &files, QString *error) const;

    Clock clock_;
};
