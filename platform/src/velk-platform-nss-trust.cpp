// NSS first: its structures have a member named like the toolkit's "slots" macro.
#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>

#include "velk-platform-nss-trust.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <algorithm>
#include <string>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include "velk-platform.h"

namespace velk::platform {

namespace {

struct X509Free {
    void operator()(X509 *certificate) const { X509_free(certificate); }
};

QString commonNameOf(X509 *certificate)
{
    X509_NAME *subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0)
        return {};
    unsigned char *utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0)
        return {};
    const QString name = QString::fromUtf8(reinterpret_cast<const char *>(utf8), length);
    OPENSSL_free(utf8);
    return name;
}

// The certificates under the root's name: the SHA-1 (upper-case) of each, once, and of those
// trusted as a CA for TLS servers.
struct Named {
    QStringList sha1Hashes;
    QStringList tlsTrustedSha1Hashes;
};

// Whether the store holds this certificate alone under the name, trusted as a CA for TLS servers:
// a store that needs no write.
bool holdsTrustedRootAlone(const Named &found, const QString &sha1)
{
    return !sha1.isEmpty() && found.sha1Hashes == QStringList{sha1} && found.tlsTrustedSha1Hashes == found.sha1Hashes;
}

// A certificate of the database as the NSS library holds it.
struct Held {
    QString nickname;
    QByteArray der;
    bool trustedForTls = false;
};

// NSS times the file system at every database open (some 30 ms, a start's main cost per store)
// to choose a cache meant for network file systems; told the choice, it skips that. Set before
// the first open, unless the user chose.
void skipAccessMeasurement()
{
    if (!qEnvironmentVariableIsSet("NSS_SDB_USE_CACHE"))
        qputenv("NSS_SDB_USE_CACHE", "no");
}

// One database open through the NSS library for as long as this lives. The library keeps one
// internal key slot per process: a second context would see the first one's, so a process holds
// one open database at a time (the store program serves its stores one after the other).
// NSS_INIT_NOMODDB: none of the modules the store's pkcs11.txt lists is loaded, so a user's token
// module that crashes, hangs or is slow never runs here; that file is left as it is.
class OpenDatabase {
public:
    explicit OpenDatabase(const QString &folder)
    {
        skipAccessMeasurement();
        const QString database = QStringLiteral("sql:") + folder;
        context_ = NSS_InitContext(QFile::encodeName(database).constData(), "", "", "", nullptr,
                                   NSS_INIT_NOMODDB | NSS_INIT_NOROOTINIT);
        if (!context_)
            error_ = QStringLiteral("NSS database could not be opened: %1 error=%2").arg(database).arg(PR_GetError());
    }
    ~OpenDatabase()
    {
        if (context_)
            NSS_ShutdownContext(context_);
    }
    OpenDatabase(const OpenDatabase &) = delete;
    OpenDatabase &operator=(const OpenDatabase &) = delete;

    const QString &error() const { return error_; }

private:
    NSSInitContext *context_ = nullptr;
    QString error_;
};

// Every certificate of the open database.
QVector<Held> heldCertificates()
{
    QVector<Held> held;
    CERTCertList *list = PK11_ListCerts(PK11CertListAll, nullptr);
    if (!list)
        return held;
    for (CERTCertListNode *node = CERT_LIST_HEAD(list); !CERT_LIST_END(node, list); node = CERT_LIST_NEXT(node)) {
        CERTCertificate *certificate = node->cert;
        CERTCertTrust trust{};
        const bool trusted =
            CERT_GetCertTrust(certificate, &trust) == SECSuccess && (trust.sslFlags & CERTDB_TRUSTED_CA) != 0;
        held << Held{QString::fromUtf8(certificate->nickname),
                     QByteArray(reinterpret_cast<const char *>(certificate->derCert.data),
                                static_cast<int>(certificate->derCert.len)),
                     trusted};
    }
    CERT_DestroyCertList(list);
    return held;
}

SECItem itemOf(const QByteArray &der)
{
    return SECItem{siBuffer, reinterpret_cast<unsigned char *>(const_cast<char *>(der.constData())),
                   static_cast<unsigned int>(der.size())};
}

constexpr char CERTIFICATE_NOT_FOUND[] = "certificate not found";

// Deletes the certificate with this SHA-1 (one of derOf's) from the open database.
QString deleteCertificateBySha1(const QString &sha1, const QMap<QString, QByteArray> &derOf)
{
    const QByteArray der = derOf.value(sha1);
    SECItem item = itemOf(der);
    CERTCertificate *certificate = CERT_FindCertByDERCert(CERT_GetDefaultCertDB(), &item);
    if (!certificate)
        return QLatin1String(CERTIFICATE_NOT_FOUND);
    QString error;
    if (SEC_DeletePermCertificate(certificate) != SECSuccess)
        error = QStringLiteral("NSS could not delete the certificate. error=%1").arg(PR_GetError());
    CERT_DestroyCertificate(certificate);
    return error;
}

// Adds the DER certificate to the open database's own token under the nickname, with the trust
// (certutil's "C,," notation).
QString addTrustedCertificate(const QByteArray &der, const QString &nickname, const char *trustText)
{
    CERTCertTrust trust{};
    if (CERT_DecodeTrustString(&trust, trustText) != SECSuccess)
        return QStringLiteral("trust not understood: %1").arg(QLatin1String(trustText));
    SECItem item = itemOf(der);
    CERTCertificate *certificate = CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE);
    if (!certificate)
        return QStringLiteral("NSS could not read the certificate. error=%1").arg(PR_GetError());
    PK11SlotInfo *slot = PK11_GetInternalKeySlot();
    QString error;
    if (!slot)
        error = QStringLiteral("NSS has no internal key slot. error=%1").arg(PR_GetError());
    else if (PK11_ImportCert(slot, certificate, CK_INVALID_HANDLE, nickname.toUtf8().constData(), PR_FALSE) != SECSuccess)
        error = QStringLiteral("NSS could not add the certificate. error=%1").arg(PR_GetError());
    else if (CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), certificate, &trust) != SECSuccess)
        error = QStringLiteral("NSS could not set the certificate's trust. error=%1").arg(PR_GetError());
    if (slot)
        PK11_FreeSlot(slot);
    CERT_DestroyCertificate(certificate);
    return error;
}

// A new database's key store gets the empty password, as a browser's first start gives it.
QString setEmptyPassword()
{
    PK11SlotInfo *slot = PK11_GetInternalKeySlot();
    if (!slot)
        return QStringLiteral("NSS has no internal key slot. error=%1").arg(PR_GetError());
    QString error;
    if (PK11_NeedUserInit(slot) && PK11_InitPin(slot, nullptr, "") != SECSuccess)
        error = QStringLiteral("NSS could not set the empty password. error=%1").arg(PR_GetError());
    PK11_FreeSlot(slot);
    return error;
}

QString sha1Of(X509 *certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &digestLength) != 1)
        return QString();
    return QString::fromLatin1(QByteArray(reinterpret_cast<char *>(digest), int(digestLength)).toHex().toUpper());
}

// The certificates under the root's name in the open database, each once, with their DER for
// the deletion.
Named findExistingTolvaneRootSha1Hashes(const QString &commonName, QMap<QString, QByteArray> *derOf)
{
    Named found;
    for (const Held &held : heldCertificates()) {
        const unsigned char *in = reinterpret_cast<const unsigned char *>(held.der.constData());
        const std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &in, held.der.size()));
        if (!certificate || commonNameOf(certificate.get()) != commonName)
            continue;
        const QString sha1 = sha1Of(certificate.get());
        if (!found.sha1Hashes.contains(sha1))
            found.sha1Hashes << sha1;
        if (held.trustedForTls && !found.tlsTrustedSha1Hashes.contains(sha1))
            found.tlsTrustedSha1Hashes << sha1;
        if (derOf)
            derOf->insert(sha1, held.der);
    }
    return found;
}

// Every certificate with the root's name, left by earlier installations (an older root among
// them), goes before the root is added. False with outcome->error set when one could not go.
bool deleteExistingCertificate(const Named &found, const QMap<QString, QByteArray> &derOf, NssStoreOutcome *outcome,
                               const std::function<void(const char *)> &beforeWrite)
{
    outcome->step = NssStoreStep::Delete;
    for (const QString &sha1 : found.sha1Hashes) {
        ++outcome->deleteAttempts;
        beforeWrite("delete");
        const QString error = deleteCertificateBySha1(sha1, derOf);
        // Gone already (another program took it out meanwhile): nothing to delete.
        if (error == QLatin1String(CERTIFICATE_NOT_FOUND))
            continue;
        outcome->error = error;
        if (!outcome->error.isEmpty())
            return false;
        outcome->deletedSha1Hashes << sha1;
    }
    return true;
}

bool addCertificate(const NssStoreRequest &request, NssStoreOutcome *outcome,
                    const std::function<void(const char *)> &beforeWrite)
{
    outcome->step = NssStoreStep::Add;
    beforeWrite("add");
    outcome->error = addTrustedCertificate(request.rootDer, request.commonName, request.trust);
    return outcome->error.isEmpty();
}

// The root added is read back alone under its name and trusted.
bool verifyCertificate(const NssStoreRequest &request, const QString &rootSha1, NssStoreOutcome *outcome)
{
    outcome->step = NssStoreStep::Verify;
    if (holdsTrustedRootAlone(findExistingTolvaneRootSha1Hashes(request.commonName, nullptr), rootSha1))
        return true;
    outcome->error = QStringLiteral("the root added is not read back alone and trusted");
    return false;
}

} // namespace

NssStoreOutcome trustRootInStore(const NssStoreRequest &request, const std::function<void(const char *)> &beforeWrite)
{
    NssStoreOutcome outcome;
    const bool exists = QFileInfo::exists(request.folder + QStringLiteral("/cert9.db"));
    if (!exists && !request.createWhenMissing) {
        outcome.error = QStringLiteral("no database: %1").arg(request.folder);
        return outcome;
    }
    if (!exists) {
        if (!QDir().mkpath(request.folder) ||
            !QFile::setPermissions(request.folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            outcome.error = QStringLiteral("Cannot create directory: %1").arg(request.folder);
            return outcome;
        }
        beforeWrite("create");
    }
    const OpenDatabase database(request.folder);
    if (!database.error().isEmpty()) {
        outcome.error = database.error();
        return outcome;
    }
    if (!exists) {
        outcome.error = setEmptyPassword();
        if (!outcome.error.isEmpty())
            return outcome;
    }

    outcome.step = NssStoreStep::Read;
    QMap<QString, QByteArray> derOf;
    const unsigned char *rootIn = reinterpret_cast<const unsigned char *>(request.rootDer.constData());
    const std::unique_ptr<X509, X509Free> root(d2i_X509(nullptr, &rootIn, request.rootDer.size()));
    const QString rootSha1 = root ? sha1Of(root.get()) : QString();
    const Named found = findExistingTolvaneRootSha1Hashes(request.commonName, &derOf);
    if (holdsTrustedRootAlone(found, rootSha1)) {
        outcome.ok = true;
        outcome.alreadyTrusted = true;
        return outcome;
    }
    if (!deleteExistingCertificate(found, derOf, &outcome, beforeWrite) || !addCertificate(request, &outcome, beforeWrite) ||
        !verifyCertificate(request, rootSha1, &outcome))
        return outcome;
    outcome.ok = true;
    return outcome;
}

} // namespace velk::platform
