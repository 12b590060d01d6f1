#pragma once

#include <QString>
#include <QStringList>
#include <QByteArray>
#include <QVector>

#include <functional>

#include "velk-platform-nss-store-files.h"

namespace velk::platform {

// Trust for TLS servers only: a trusted root for SSL, nothing for mail and code (the user's store).
constexpr const char *TLS_ROOT_TRUST = "C,,";
// Firefox's own trust for a root it was told to trust: TLS servers, mail and code.
constexpr const char *FIREFOX_ROOT_TRUST = "CT,C,C";

// What one store is to hold.
struct NssStoreRequest {
    QString folder;
    QByteArray rootDer;
    QString commonName;        // the root's, and its nickname in the store
    const char *trust = TLS_ROOT_TRUST; // certutil's notation
    bool createWhenMissing = false;     // a database with the empty password, as a browser's first start makes it
};

// How far a store's flow went: the step that failed, else the last one.
enum class NssStoreStep { Open, Read, Delete, Add, Verify };

struct NssStoreOutcome {
    bool ok = false;
    bool alreadyTrusted = false; // held the root alone, trusted: nothing was written
    QStringList deletedSha1Hashes;
    int deleteAttempts = 0;
    NssStoreStep step = NssStoreStep::Open;
    QString error;
};

// Makes the store trust the root, opening its database once through the NSS library in this
// process, without loading any module its pkcs11.txt lists (users list their tokens' modules there;
// one may crash, hang or be slow): reads the certificates under the root's name
// (findExistingTolvaneRootSha1Hashes); a store that holds this root alone, trusted for TLS, is left;
// otherwise each of them is deleted (deleteExistingCertificate), the root added with the trust
// (addCertificate) and read back (verifyCertificate). beforeWrite is told of each write ("create", "delete", "add") before it
// happens. The library holds one database per process at a time: the caller has no other open,
// and a store that hangs holds the whole process (the service runs this in a child process of its
// own for that reason: see TrustStoreRunner).
NssStoreOutcome trustRootInStore(const NssStoreRequest &request, const std::function<void(const char *)> &beforeWrite);

} // namespace velk::platform
