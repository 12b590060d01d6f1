// NSS first: its structures have a member named like the toolkit's "slots" macro.
#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>

#include "velk-platform-nss-trust.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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

// Every certificate of the database, read once through the NSS library (read-only, without the
// built-in roots); an error text when the database cannot be opened.
QString readDatabase(const QString &database, QVector<Held> *held)
{
    NSSInitContext *context = NSS_InitContext(database.toLocal8Bit().constData(), "", "", "", nullptr,
                                              NSS_INIT_READONLY | NSS_INIT_NOROOTINIT);
    if (!context)
        return QStringLiteral("NSS database could not be opened: %1 error=%2").arg(database).arg(PR_GetError());
    CERTCertList *list = PK11_ListCerts(PK11CertListAll, nullptr);
    if (list) {
        for (CERTCertListNode *node = CERT_LIST_HEAD(list); !CERT_LIST_END(node, list); node = CERT_LIST_NEXT(node)) {
            CERTCertificate *certificate = node->cert;
            CERTCertTrust trust{};
            const bool trusted = CERT_GetCertTrust(certificate, &trust) == SECSuccess &&
                                 (trust.sslFlags & CERTDB_TRUSTED_CA) != 0;
            *held << Held{QString::fromUtf8(certificate->nickname),
                          QByteArray(reinterpret_cast<const char *>(certificate->derCert.data),
                                     static_cast<int>(certificate->derCert.len)),
                          trusted};
        }
        CERT_DestroyCertList(list);
    }
    NSS_ShutdownContext(context);
    return QString();
}

// readDatabase on a thread of its own, waited for at most timeoutMs; a read that takes longer
// finishes on its own and its result is dropped.
QString readDatabaseWithin(const QString &database, int timeoutMs, QVector<Held> *held)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        QString error;
        QVector<Held> held;
    };
    skipAccessMeasurement();
    const auto shared = std::make_shared<Shared>();
    std::thread([shared, database] {
        QVector<Held> read;
        const QString error = readDatabase(database, &read);
        const std::lock_guard<std::mutex> lock(shared->mutex);
        shared->held = std::move(read);
        shared->error = error;
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&shared] { return shared->finished; }))
        return QStringLiteral("NSS database read timeout after %1 ms").arg(timeoutMs);
    *held = std::move(shared->held);
    return shared->error;
}

// NSS's own deletion, for a certificate that shares its nickname with others.
QString deleteThroughLibrary(const QString &database, const QByteArray &der)
{
    skipAccessMeasurement();
    NSSInitContext *context = NSS_InitContext(database.toLocal8Bit().constData(), "", "", "", nullptr,
                                              NSS_INIT_NOROOTINIT);
    if (!context)
        return QStringLiteral("NSS database could not be opened: %1 error=%2").arg(database).arg(PR_GetError());
    SECItem item{siBuffer, reinterpret_cast<unsigned char *>(const_cast<char *>(der.constData())),
                 static_cast<unsigned int>(der.size())};
    QString error;
    CERTCertificate *certificate = CERT_FindCertByDERCert(CERT_GetDefaultCertDB(), &item);
    if (!certificate)
        error = QStringLiteral("certificate not found in %1").arg(database);
    else if (SEC_DeletePermCertificate(certificate) != SECSuccess)
        error = QStringLiteral("NSS could not delete the certificate. error=%1").arg(PR_GetError());
    if (certificate)
        CERT_DestroyCertificate(certificate);
    NSS_ShutdownContext(context);
    return error;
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
// files stay below the database's own size; the module list is a few lines. NSS and SQLite read
// such files whole or page by page: a bound keeps a start from reading a sparse giant.
struct NssFile {
    const char *name;
    qint64 limit;
};
constexpr qint64 DATABASE_FILE_LIMIT = 256LL * 1024 * 1024;
constexpr qint64 MODULE_LIST_LIMIT = 1024 * 1024;
constexpr NssFile SQL_FILES[] = {
    {"pkcs11.txt", MODULE_LIST_LIMIT},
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
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    std::unique_ptr<X509, X509Free> certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!certificate || X509_digest(certificate.get(), EVP_sha1(), digest, &digestLength) != 1)
        return QString();
    return QString::fromLatin1(QByteArray(reinterpret_cast<char *>(digest), int(digestLength)).toHex().toUpper());
}

NssTrustStore::NssTrustStore(const QString &folder, RunStarting runStarting)
    : folder_(folder), runStarting_(std::move(runStarting))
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

bool NssTrustStore::run(const QStringList &arguments, int timeoutMs, NssTrustResult *result, ToolRun *out,
                        int stepTimeoutMs) const
{
    const QString program = certutilProgram();
    if (runStarting_)
        runStarting_(program, arguments);
    ToolRun tool = runTool(program, arguments, timeoutMs);
    result->runs << tool;
    if (!tool.success && result->error.isEmpty())
        result->error = toolRunError(tool, stepTimeoutMs > 0 ? stepTimeoutMs : timeoutMs);
    const bool success = tool.success;
    if (out)
        *out = std::move(tool);
    return success;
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
    result.success = run({QStringLiteral("-N"), QStringLiteral("-d"), database(), QStringLiteral("--empty-password")},
                         timeoutMs, &result);
    return result;
}

bool NssTrustStore::listEntries(int timeoutMs, QVector<Entry> *entries, NssTrustResult *result) const
{
    QVector<Held> held;
    const QString error = readDatabaseWithin(database(), timeoutMs, &held);
    if (!error.isEmpty()) {
        if (result->error.isEmpty())
            result->error = error;
        return false;
    }
    for (const Held &certificateHeld : qAsConst(held)) {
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
    for (Entry &entry : *entries) {
        entry.certificatesUnderNickname = int(std::count_if(
            entries->cbegin(), entries->cend(), [&entry](const Entry &other) { return other.nickname == entry.nickname; }));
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
        if (entry.certificatesUnderNickname == 1) {
            result.success = run({QStringLiteral("-D"), QStringLiteral("-d"), database(), QStringLiteral("-n"),
                                  entry.nickname},
                                 remainingMs, &result, nullptr, timeoutMs);
        } else {
            result.error = deleteThroughLibrary(database(), entry.der);
            result.success = result.error.isEmpty();
        }
        if (result.success)
            result.sha1Hashes << wanted;
        return result;
    }
    result.notFound = true;
    result.error = QStringLiteral("certificate could not be found. sha1=%1").arg(wanted);
    return result;
}

NssTrustResult NssTrustStore::addTrustedRoot(const QString &pemPath, const QString &nickname, int timeoutMs) const
{
    NssTrustResult result;
    result.success = run({QStringLiteral("-A"), QStringLiteral("-d"), database(), QStringLiteral("-n"), nickname,
                          QStringLiteral("-t"), QString::fromLatin1(TLS_ROOT_TRUST), QStringLiteral("-i"), pemPath},
                         timeoutMs, &result);
    return result;
}

} // namespace velk::platform
