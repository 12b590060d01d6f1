// NSS first: its structures have a member named like the toolkit's "slots" macro.
#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>

#include "velk-platform-nss-trust.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <system_error>
#include <memory>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include "velk-platform.h"

namespace velk::platform {

namespace {

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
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

// A certificate of the database as the NSS library holds it.
struct Held {
    QString nickname;
    QByteArray der;
    bool trustedForTls = false;
};

// NSS times the file system at every database open (some 30 ms, a start's main cost per store)
// to choose a cache meant for network file systems; told the choice, it skips that. Set once,
// before the first open, unless the user chose.
void skipAccessMeasurement()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!qEnvironmentVariableIsSet("NSS_SDB_USE_CACHE"))
            qputenv("NSS_SDB_USE_CACHE", "no");
    });
}

// The NSS library serves one database per process at a time here: a second context would see
// the first one's internal key slot. Held for as long as a database is open.
std::mutex databaseOpenMutex;

// Runs `work` with the database open through the NSS library, on a thread of its own waited for
// at most timeoutMs (a run that takes longer finishes on its own and its result is dropped).
// NSS_INIT_NOMODDB: none of the modules the store's pkcs11.txt lists is loaded, so a user's
// token module that crashes, hangs or is slow never runs here; that file is left as it is.
// Returns the work's error text, or why the database could not be opened in time.
QString withDatabaseOpen(const QString &database, bool readOnly, int timeoutMs, std::function<QString()> work)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        QString error;
    };
    skipAccessMeasurement();
    const auto shared = std::make_shared<Shared>();
    // Made with every signal blocked, which it keeps: a signal sent to the process goes to the
    // threads that take it (a start holds the ending ones around its settings write), never to
    // this worker, which may still be ending as the hold begins.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread worker;
    try {
        worker = std::thread([shared, database, readOnly, work = std::move(work)] {
            QString error;
            {
                const std::lock_guard<std::mutex> open(databaseOpenMutex);
                const PRUint32 flags = NSS_INIT_NOMODDB | NSS_INIT_NOROOTINIT | (readOnly ? NSS_INIT_READONLY : 0);
                NSSInitContext *context =
                    NSS_InitContext(database.toLocal8Bit().constData(), "", "", "", nullptr, flags);
                if (!context) {
                    error = QStringLiteral("NSS database could not be opened: %1 error=%2").arg(database).arg(PR_GetError());
                } else {
                    error = work();
                    NSS_ShutdownContext(context);
                }
            }
            const std::lock_guard<std::mutex> lock(shared->mutex);
            shared->error = error;
            shared->finished = true;
            shared->done.notify_all();
        });
    } catch (const std::system_error &) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return QStringLiteral("NSS database not opened: no thread could be started: %1").arg(database);
    }
    worker.detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&shared] { return shared->finished; }))
        return QStringLiteral("NSS database timeout after %1 ms: %2").arg(timeoutMs).arg(database);
    return shared->error;
}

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

// Deletes the certificate with this DER from the open database.
QString deleteHeld(const QByteArray &der)
{
    SECItem item = itemOf(der);
    CERTCertificate *certificate = CERT_FindCertByDERCert(CERT_GetDefaultCertDB(), &item);
    if (!certificate)
        return QStringLiteral("certificate not found");
    QString error;
    if (SEC_DeletePermCertificate(certificate) != SECSuccess)
        error = QStringLiteral("NSS could not delete the certificate. error=%1").arg(PR_GetError());
    CERT_DestroyCertificate(certificate);
    return error;
}

// Adds the DER certificate to the open database's own token under the nickname, with the trust
// (certutil's "C,," notation).
QString importTrusted(const QByteArray &der, const QString &nickname, const char *trustText)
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

// Every write to a store is told in the log, one record each.
void logWrite(const char *what, const QString &database)
{
    qInfo().noquote() << "[NssTrustStore][WRITE]" << what << database;
}

// And every read: a start that skips a store it need not read shows it.
void logRead(const QString &database)
{
    qInfo().noquote() << "[NssTrustStore][READ]" << database;
}

std::unique_ptr<X509, X509Free> certificateOfPem(const QByteArray &pem)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return std::unique_ptr<X509, X509Free>(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// What the file is when it is one no database may be: a FIFO, a socket or a device.
const char *specialFileKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return nullptr;
}

// What NSS may open in a database folder, with the size no such file of a real store comes near.
// A store of ten thousand certificates is a few MiB; SQLite's journal, log and shared-memory
// files stay below the database's own size; a legacy module list (secmod.db) is a few lines. NSS
// and SQLite read such files whole or page by page: a bound keeps a start from reading a sparse
// giant.
struct NssFile {
    const char *name;
    qint64 limit;
};
constexpr qint64 DATABASE_FILE_LIMIT = 256LL * 1024 * 1024;
constexpr qint64 MODULE_LIST_LIMIT = 1024 * 1024;
// pkcs11.txt, the module list beside them, is never opened: see withDatabaseOpen.
constexpr NssFile SQL_FILES[] = {
    {"cert9.db", DATABASE_FILE_LIMIT},         {"key4.db", DATABASE_FILE_LIMIT},
    {"cert9.db-journal", DATABASE_FILE_LIMIT}, {"key4.db-journal", DATABASE_FILE_LIMIT},
    {"cert9.db-wal", DATABASE_FILE_LIMIT},     {"key4.db-wal", DATABASE_FILE_LIMIT},
    {"cert9.db-shm", DATABASE_FILE_LIMIT},     {"key4.db-shm", DATABASE_FILE_LIMIT},
};
// Read (and upgraded from) only when the folder holds no cert9.db.
constexpr NssFile LEGACY_FILES[] = {
    {"cert8.db", DATABASE_FILE_LIMIT}, {"key3.db", DATABASE_FILE_LIMIT}, {"secmod.db", MODULE_LIST_LIMIT}};

// Why one file must not be opened; empty when it is absent or a regular file within its bound.
QString unusableFile(const QString &path, qint64 limit)
{
    const QByteArray local = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(local.constData(), &info) != 0)
        return QString();
    // A link is judged by what it leads to; stat opens nothing, so it cannot wait.
    if (S_ISLNK(info.st_mode) && ::stat(local.constData(), &info) != 0)
        return QString();
    if (const char *kind = specialFileKind(info.st_mode))
        return QStringLiteral("%1 is %2").arg(path, QLatin1String(kind));
    if (S_ISREG(info.st_mode) && info.st_size > limit)
        return QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(limit);
    return QString();
}

} // namespace

QString unusableNssDatabase(const QString &folder)
{
    const auto check = [&folder](const NssFile &file) {
        return unusableFile(folder + QLatin1Char('/') + QLatin1String(file.name), file.limit);
    };
    for (const NssFile &file : SQL_FILES) {
        const QString why = check(file);
        if (!why.isEmpty())
            return why;
    }
    struct stat info {};
    if (::lstat(QFile::encodeName(folder + QStringLiteral("/cert9.db")).constData(), &info) == 0)
        return QString();
    for (const NssFile &file : LEGACY_FILES) {
        const QString why = check(file);
        if (!why.isEmpty())
            return why;
    }
    return QString();
}

bool holdsTrustedRootAlone(const NssTrustResult &found, const QString &sha1)
{
    return found.success && !sha1.isEmpty() && found.sha1Hashes == QStringList{sha1} &&
           found.tlsTrustedSha1Hashes == found.sha1Hashes;
}

QString certificateSha1(const QByteArray &pem)
{
    const std::unique_ptr<X509, X509Free> certificate = certificateOfPem(pem);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!certificate || X509_digest(certificate.get(), EVP_sha1(), digest, &digestLength) != 1)
        return QString();
    return QString::fromLatin1(QByteArray(reinterpret_cast<char *>(digest), int(digestLength)).toHex().toUpper());
}

NssTrustStore::NssTrustStore(const QString &folder) : folder_(folder)
{
}

QString NssTrustStore::userNssDatabaseFolder()
{
    // Chromium reads ~/.pki/nssdb once anything stands there; without it, the store below the data
    // folder, which its first TLS connection makes.
    const QString shared = QDir(homeFolder()).filePath(QStringLiteral(".pki/nssdb"));
    struct stat info {};
    if (::lstat(QFile::encodeName(shared).constData(), &info) == 0)
        return shared;
    return QDir(dataFolder()).filePath(QStringLiteral("pki/nssdb"));
}

QString NssTrustStore::database() const
{
    return QStringLiteral("sql:") + folder_;
}

bool NssTrustStore::databaseExists() const
{
    return QFileInfo::exists(folder_ + QStringLiteral("/cert9.db"));
}

NssTrustResult NssTrustStore::createDatabase(int timeoutMs) const
{
    NssTrustResult result;
    if (databaseExists()) {
        result.success = true;
        return result;
    }
    if (!QDir().mkpath(folder_) || !QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        result.error = QStringLiteral("Cannot create directory: %1").arg(folder_);
        return result;
    }
    logWrite("create", database());
    result.error = withDatabaseOpen(database(), false, timeoutMs, setEmptyPassword);
    result.success = result.error.isEmpty();
    return result;
}

bool NssTrustStore::listEntries(int timeoutMs, QVector<Entry> *entries, NssTrustResult *result) const
{
    const auto held = std::make_shared<QVector<Held>>();
    logRead(database());
    const QString error = withDatabaseOpen(database(), true, timeoutMs, [held] {
        *held = heldCertificates();
        return QString();
    });
    if (!error.isEmpty()) {
        if (result->error.isEmpty())
            result->error = error;
        return false;
    }
    for (const Held &certificateHeld : qAsConst(*held)) {
        const unsigned char *in = reinterpret_cast<const unsigned char *>(certificateHeld.der.constData());
        std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &in, certificateHeld.der.size()));
        if (!certificate)
            continue;
        Entry entry;
        entry.nickname = certificateHeld.nickname;
        entry.commonName = commonNameOf(certificate.get());
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        X509_digest(certificate.get(), EVP_sha1(), digest, &digestLength);
        entry.sha1 = QString::fromLatin1(QByteArray(reinterpret_cast<char *>(digest), digestLength).toHex().toUpper());
        entry.der = certificateHeld.der;
        entry.trustedForTls = certificateHeld.trustedForTls;
        *entries << entry;
    }
    return true;
}

NssTrustResult NssTrustStore::findCertificates(const QString &commonName, int timeoutMs) const
{
    NssTrustResult result;
    QVector<Entry> entries;
    if (!listEntries(timeoutMs, &entries, &result))
        return result;
    for (const Entry &entry : entries) {
        if (entry.commonName != commonName)
            continue;
        if (!result.sha1Hashes.contains(entry.sha1))
            result.sha1Hashes << entry.sha1;
        if (entry.trustedForTls && !result.tlsTrustedSha1Hashes.contains(entry.sha1))
            result.tlsTrustedSha1Hashes << entry.sha1;
    }
    result.notFound = result.sha1Hashes.isEmpty();
    result.success = !result.notFound;
    return result;
}

NssTrustResult NssTrustStore::deleteCertificate(const QString &sha1, int timeoutMs) const
{
    // The time-out bounds the whole step: the read and the deletion share it.
    QElapsedTimer step;
    step.start();
    NssTrustResult result;
    QVector<Entry> entries;
    if (!listEntries(timeoutMs, &entries, &result))
        return result;
    const int remainingMs = int(qMax<qint64>(1, timeoutMs - step.elapsed()));
    const QString wanted = sha1.toUpper();
    for (const Entry &entry : entries) {
        if (entry.sha1 != wanted)
            continue;
        const QByteArray der = entry.der;
        logWrite("delete", database());
        result.error = withDatabaseOpen(database(), false, remainingMs, [der] { return deleteHeld(der); });
        result.success = result.error.isEmpty();
        if (result.success)
            result.sha1Hashes << wanted;
        return result;
    }
    result.notFound = true;
    result.error = QStringLiteral("certificate could not be found. sha1=%1").arg(wanted);
    return result;
}

NssTrustResult NssTrustStore::addTrustedRoot(const QString &pemPath, const QString &nickname, const char *trust,
                                             int timeoutMs) const
{
    NssTrustResult result;
    QFile file(pemPath);
    // A root certificate is a few KiB; the material's own reader bounded the file already.
    const std::unique_ptr<X509, X509Free> certificate =
        certificateOfPem(file.open(QIODevice::ReadOnly) ? file.read(64 * 1024) : QByteArray());
    unsigned char *encoded = nullptr;
    const int length = certificate ? i2d_X509(certificate.get(), &encoded) : -1;
    if (length <= 0) {
        result.error = QStringLiteral("certificate could not be read: %1").arg(pemPath);
        return result;
    }
    const QByteArray der(reinterpret_cast<const char *>(encoded), length);
    OPENSSL_free(encoded);
    const std::string trustText = trust;
    logWrite("add", database());
    result.error = withDatabaseOpen(database(), false, timeoutMs, [der, nickname, trustText] {
        return importTrusted(der, nickname, trustText.c_str());
    });
    result.success = result.error.isEmpty();
    return result;
}

} // namespace velk::platform
