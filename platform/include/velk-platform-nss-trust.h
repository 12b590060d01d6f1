#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

#include "velk-platform-tool.h"

namespace velk::platform {

// Outcome of one operation on an NSS certificate database; every certutil run of it is kept
// for the caller's log.
struct NssTrustResult {
    bool success = false;
    bool notFound = false;      // nothing matched: no certificate of that name or hash
    QStringList sha1Hashes;     // find: upper-case SHA-1 of each match, each once
    QVector<ToolRun> runs;
    QString error;              // the first failure
};

// Why certutil and the NSS library must not open the database in the folder: its cert9.db or
// key4.db is a FIFO, a socket or a device (itself or through a link), whose open would wait for
// ever or read without end. Names the file and what it is; empty when neither is such a file.
QString unusableNssDatabase(const QString &folder);

// The user's shared NSS database ($HOME/.pki/nssdb), which Chromium and the other NSS programs
// trust. Certificates are found by reading the database once through the NSS library; certutil
// creates the database, adds, and deletes by nickname; where one nickname holds several
// certificates the deletion goes through the NSS library. Each operation's time-out bounds the
// whole operation.
class NssTrustStore {
public:
    // Trust for TLS servers only: a trusted root for SSL, nothing for mail and code.
    static constexpr const char *TLS_ROOT_TRUST = "C,,";

    // Told of every certutil run just before it starts (for the caller's log).
    using RunStarting = std::function<void(const QString &program, const QStringList &arguments)>;

    explicit NssTrustStore(const QString &folder = userNssDatabaseFolder(), RunStarting runStarting = RunStarting());

    static QString userNssDatabaseFolder();

    const QString &folder() const { return folder_; }
    bool databaseExists() const;

    // Creates the folder and an empty-password database, as a browser's first start does. Only
    // where no database is: certutil -N on an existing one asks for its password for ever.
    NssTrustResult createDatabase(int timeoutMs) const;

    // Certificates whose subject common name equals the name.
    NssTrustResult findCertificates(const QString &commonName, int timeoutMs) const;

    // Deletes the certificate with this SHA-1 (hexadecimal, any case); notFound when none has it.
    NssTrustResult deleteCertificate(const QString &sha1, int timeoutMs) const;

    // Adds the PEM certificate under the nickname as a trusted root for TLS.
    NssTrustResult addTrustedRoot(const QString &pemPath, const QString &nickname, int timeoutMs) const;

private:
    struct Entry {
        QString nickname;
        QString sha1;
        QString commonName;
        QByteArray der;
        int certificatesUnderNickname = 0;
    };
    // Every certificate of the database, read once through the library within the time-out;
    // false with result->error when that fails.
    bool listEntries(int timeoutMs, QVector<Entry> *entries, NssTrustResult *result) const;
    // A failure names stepTimeoutMs, when given, as the time-out that passed.
    bool run(const QStringList &arguments, int timeoutMs, NssTrustResult *result, ToolRun *out = nullptr,
             int stepTimeoutMs = 0) const;
    QString database() const;

    QString folder_;
    RunStarting runStarting_;
};

} // namespace velk::platform
