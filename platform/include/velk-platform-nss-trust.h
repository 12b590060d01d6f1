#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

#include "velk-platform-tool.h"

namespace velk::platform {

// Outcome of one operation on an NSS certificate database; an operation may run certutil
// several times, every run is kept for the caller's log.
struct NssTrustResult {
    bool success = false;
    bool notFound = false;      // nothing matched: no certificate of that name or hash
    QStringList sha1Hashes;     // find: upper-case SHA-1 of each match, each once
    QVector<ToolRun> runs;
    QString error;              // the first failure
};

// The user's shared NSS database ($HOME/.pki/nssdb), which Chromium and the other NSS programs
// trust, reached through certutil. certutil finds and deletes by nickname only, so certificates
// are found by listing the nicknames, exporting each and reading its subject and hash here;
// where one nickname holds several certificates the deletion goes through the NSS library.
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
    // Every certificate of the database; false with result->error when a run failed.
    bool listEntries(int timeoutMs, QVector<Entry> *entries, NssTrustResult *result) const;
    bool run(const QStringList &arguments, int timeoutMs, NssTrustResult *result, ToolRun *out = nullptr) const;
    QString database() const;

    QString folder_;
    RunStarting runStarting_;
};

} // namespace velk::platform
