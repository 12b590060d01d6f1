// NSS first: its structures have a member named like the toolkit's "slots" macro.
#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <prerror.h>

#include "velk-platform-nss-trust.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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

// The nicknames of a "certutil -L" listing: every line after the column header, the trust
// attributes being its last word.
QStringList nicknamesOfListing(const QString &listing)
{
    static const QRegularExpression entry(QStringLiteral("^(.*\\S)\\s+(\\S*,\\S*,\\S*)\\s*$"));
    QStringList nicknames;
    bool inEntries = false;
    for (const QString &line : listing.split(QLatin1Char('\n'))) {
        if (!inEntries) {
            inEntries = line.contains(QStringLiteral("SSL,S/MIME,JAR/XPI"));
            continue;
        }
        const QRegularExpressionMatch match = entry.match(line);
        if (match.hasMatch() && !nicknames.contains(match.captured(1)))
            nicknames << match.captured(1);
    }
    return nicknames;
}

// NSS's own deletion, for a certificate that shares its nickname with others.
QString deleteThroughLibrary(const QString &database, const QByteArray &der)
{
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

} // namespace

NssTrustStore::NssTrustStore(const QString &folder, RunStarting runStarting)
    : folder_(folder), runStarting_(std::move(runStarting))
{
}

QString NssTrustStore::userNssDatabaseFolder()
{
    return QDir(homeFolder()).filePath(QStringLiteral(".pki/nssdb"));
}

QString NssTrustStore::database() const
{
    return QStringLiteral("sql:") + folder_;
}

bool NssTrustStore::databaseExists() const
{
    return QFileInfo::exists(folder_ + QStringLiteral("/cert9.db"));
}

bool NssTrustStore::run(const QStringList &arguments, int timeoutMs, NssTrustResult *result, ToolRun *out) const
{
    const QString program = certutilProgram();
    if (runStarting_)
        runStarting_(program, arguments);
    ToolRun tool = runTool(program, arguments, timeoutMs);
    result->runs << tool;
    if (!tool.success && result->error.isEmpty())
        result->error = toolRunError(tool, timeoutMs);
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
    ToolRun listing;
    if (!run({QStringLiteral("-L"), QStringLiteral("-d"), database()}, timeoutMs, result, &listing))
        return false;
    for (const QString &nickname : nicknamesOfListing(listing.standardOutput)) {
        ToolRun exported;
        if (!run({QStringLiteral("-L"), QStringLiteral("-d"), database(), QStringLiteral("-n"), nickname,
                  QStringLiteral("-a")},
                 timeoutMs, result, &exported))
            return false;
        const QByteArray pem = exported.standardOutput.toLatin1();
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), pem.size()));
        QVector<Entry> underNickname;
        while (bio) {
            std::unique_ptr<X509, X509Free> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!certificate)
                break;
            Entry entry;
            entry.nickname = nickname;
            entry.commonName = commonNameOf(certificate.get());
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int digestLength = 0;
            X509_digest(certificate.get(), EVP_sha1(), digest, &digestLength);
            entry.sha1 = QString::fromLatin1(QByteArray(reinterpret_cast<char *>(digest), digestLength).toHex().toUpper());
            const int derLength = i2d_X509(certificate.get(), nullptr);
            if (derLength > 0) {
                entry.der.resize(derLength);
                unsigned char *out = reinterpret_cast<unsigned char *>(entry.der.data());
                i2d_X509(certificate.get(), &out);
            }
            underNickname << entry;
        }
        for (Entry &entry : underNickname) {
            entry.certificatesUnderNickname = underNickname.size();
            *entries << entry;
        }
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
        if (entry.commonName == commonName && !result.sha1Hashes.contains(entry.sha1))
            result.sha1Hashes << entry.sha1;
    }
    result.notFound = result.sha1Hashes.isEmpty();
    result.success = !result.notFound;
    return result;
}

NssTrustResult NssTrustStore::deleteCertificate(const QString &sha1, int timeoutMs) const
{
    NssTrustResult result;
    QVector<Entry> entries;
    if (!listEntries(timeoutMs, &entries, &result))
        return result;
    const QString wanted = sha1.toUpper();
    for (const Entry &entry : entries) {
        if (entry.sha1 != wanted)
            continue;
        if (entry.certificatesUnderNickname == 1) {
            result.success = run({QStringLiteral("-D"), QStringLiteral("-d"), database(), QStringLiteral("-n"),
                                  entry.nickname},
                                 timeoutMs, &result);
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
