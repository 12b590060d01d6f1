#pragma once

#include <QString>
#include <QStringList>
#include <QVector>



namespace velk::platform {

// Outcome of one operation on an NSS certificate database.
struct NssTrustResult {
    bool success = false;
    bool notFound = false;      // nothing matched: no certificate of that name or hash
    QStringList sha1Hashes;     // find: upper-case SHA-1 of each match, each once
    QStringList tlsTrustedSha1Hashes; // find: those of the matches trusted as a CA for TLS servers
    QString error;              // the first failure
};

// Why the NSS library must not open the database in the folder: a file NSS may open
// there (cert9.db, key4.db and their SQLite -journal, -wal and -shm files; without a cert9.db
// also cert8.db, key3.db and secmod.db) is a FIFO, a socket or a device (itself or through a
// link), whose open would wait for ever or read without end, or a regular file larger than any
// real store's. pkcs11.txt is not among them: NssTrustStore never reads it. Names the first such
// file and what it is; empty when there is none. Only stat is used: the check opens nothing.
QString unusableNssDatabase(const QString &folder);

// Whether a find found this certificate (SHA-1, upper-case) alone under the name, trusted as a CA
// for TLS servers: a store that needs no write.
bool holdsTrustedRootAlone(const NssTrustResult &found, const QString &sha1);

// Upper-case hexadecimal SHA-1 of the PEM certificate's DER; empty when it does not parse.
QString certificateSha1(const QByteArray &pem);

// An NSS certificate database: by default the user's shared one that Chromium reads (see
// userNssDatabaseFolder). Every operation goes through the NSS library in this process, one
// database open at a time, without loading any module the database's pkcs11.txt lists (users list
// their tokens' modules there; one may crash, hang or be slow); no certutil runs. The database's
// own certificate and key files are read and written as a browser does. Each operation's time-out
// bounds the whole operation.
class NssTrustStore {
public:
    // Trust for TLS servers only: a trusted root for SSL, nothing for mail and code.
    static constexpr const char *TLS_ROOT_TRUST = "C,,";

    explicit NssTrustStore(const QString &folder = userNssDatabaseFolder());

    // The store Chromium reads: ~/.pki/nssdb when anything stands at that name, else
    // $XDG_DATA_HOME/pki/nssdb (~/.local/share/pki/nssdb), the one its first TLS connection makes
    // in a home without ~/.pki/nssdb. Computed anew at every call.
    static QString userNssDatabaseFolder();

    const QString &folder() const { return folder_; }
    bool databaseExists() const;

    // Creates the folder and an empty-password database, as a browser's first start does. Only
    // where no database is.
    NssTrustResult createDatabase(int timeoutMs) const;

    // Certificates whose subject common name equals the name.
    NssTrustResult findCertificates(const QString &commonName, int timeoutMs) const;

    // Deletes the certificate with this SHA-1 (hexadecimal, any case); notFound when none has it.
    NssTrustResult deleteCertificate(const QString &sha1, int timeoutMs) const;

    // Adds the PEM certificate under the nickname with the trust (certutil's notation, such as
    // TLS_ROOT_TRUST).
    NssTrustResult addTrustedRoot(const QString &pemPath, const QString &nickname, const char *trust,
                                  int timeoutMs) const;

private:
    struct Entry {
        QString nickname;
        QString sha1;
        QString commonName;
        QByteArray der;
        bool trustedForTls = false;
    };
    // Every certificate of the database, read once through the library within the time-out;
    // false with result->error when that fails.
    bool listEntries(int timeoutMs, QVector<Entry> *entries, NssTrustResult *result) const;
    QString database() const;

    QString folder_;
};

} // namespace velk::platform
