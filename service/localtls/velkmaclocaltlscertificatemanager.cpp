/*
 * Keeps a local TLS set usable on disk: a root certificate, a leaf certificate and the leaf's
 * encrypted private key. ensureCertificates names the paths, prepares the folder, checks presence,
 * expiry and root shape, regenerates when needed, then reads the files back and tests that they
 * fit together. existingCertificates does only the reading and the fit test and changes no file.
 * The three files are replaced as one set, because generation hands back no root key that could
 * sign a later leaf. An EnsureResult travels through the steps and gathers paths, PEM data, flags
 * and the error.
 */
#include "velkmaclocaltlscertificatemanager.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "velk-openssl-handles.h"
#include "velk-platform.h"
#include "velkmaclocaltlscrypto.h"

using namespace velk::localtls;

namespace {

constexpr int RENEW_BEFORE_DAYS = 15;
const char *const ERROR_TAG = "[VelkMacLocalTlsCertificateManager][ERROR]";
const char *const RENEWAL_ERROR_TAG = "[VelkMacLocalTlsCertificateManager][RENEWAL][ERROR]";
// The new files are written beside the old ones under this ending and renamed over them only
// when all three are complete.
const char *const PENDING_SUFFIX = ".tmp";
// No file of the material (PEM, encrypted key, pending copy) is near this size.
constexpr off_t MATERIAL_FILE_LIMIT = 64 * 1024;

// Callers may pass a null error; the reason is then dropped here and survives only in the log.
void setError(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

// Meant for modes already known not to be a regular file. Links are refused at open, so what is
// left for the last line is a character or block device.
QString kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("a device");
}

// Reads a file of the material without following a link or blocking on a FIFO or device: only a
// regular file of at most MATERIAL_FILE_LIMIT bytes is read. Otherwise false, with why.
bool readMaterialFile(const QString &path, QByteArray *data, QString *why)
{
    // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link. O_NONBLOCK
    // lets the open of a FIFO without a writer return at once, so the type can be tested on the
    // descriptor instead of hanging the start.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *why = errno == ELOOP ? QStringLiteral("a symbolic link") : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The checks use fstat on the open descriptor, not the path, so they describe the very file
    // that is read afterwards even if the name is replaced in between.
    struct stat info {};
    bool read = false;
    if (::fstat(fd, &info) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
    } else if (!S_ISREG(info.st_mode)) {
        *why = kindOf(info.st_mode) + QStringLiteral(", not a regular file");
    } else if (info.st_size > MATERIAL_FILE_LIMIT) {
        *why = QStringLiteral("larger than %1 bytes").arg(MATERIAL_FILE_LIMIT);
    } else {
        // One byte more than the limit tells a file that grew meanwhile.
        QByteArray content(int(MATERIAL_FILE_LIMIT) + 1, Qt::Uninitialized);
        qint64 done = 0;
        ssize_t count = 0;
        // read may return fewer bytes than asked for, so the loop goes on until end of file, an
        // error or a full buffer. With the limit of 65536 the buffer holds 65537 bytes: a file of
        // exactly 65536 ends with done at 65536 and is accepted, while one more byte fills the
        // buffer and is refused.
        while (done < content.size()) {
            count = ::read(fd, content.data() + done, size_t(content.size() - done));
            // An interrupted read is tried again at the same offset, since done has not moved.
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            done += count;
        }
        if (count < 0) {
            *why = QString::fromLocal8Bit(std::strerror(errno));
        } else if (done > MATERIAL_FILE_LIMIT) {
            *why = QStringLiteral("larger than %1 bytes").arg(MATERIAL_FILE_LIMIT);
        } else {
            // Only a complete read reaches the caller's buffer; on failure *data keeps what it
            // had. An empty file counts as read and is turned down later, when its PEM is parsed.
            content.truncate(int(done));
            *data = std::move(content);
            read = true;
        }
    }
    ::close(fd);
    return read;
}

} // namespace

VelkMacLocalTlsCertificateManager::VelkMacLocalTlsCertificateManager(Clock clock) : clock_(std::move(clock))
{
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][INIT]" << "created";
}

// An empty clock means system time. The renewal check and the chain verification both ask here, so
// an injected clock moves them together.
std::time_t VelkMacLocalTlsCertificateManager::now() const
{
    return clock_ ? clock_() : std::time(nullptr);
}

// Returns with ok set only after the files on disk have been read back, decrypted and matched,
// even when they were written a moment before. Generation runs at most once per call: either up
// front, because something is missing or due, or in the loop, because the existing set turned out
// to be unusable.
VelkMacLocalTlsCertificateManager::EnsureResult VelkMacLocalTlsCertificateManager::ensureCertificates()
{
    EnsureResult result;
    QString error;
    // A failure hands back no key: one decrypted before it is wiped.
    const auto failWith = [&result, &error]() {
        wipe(result.leafPrivateKeyPem);
        result.error = error;
        qCritical().noquote() << ERROR_TAG << error;
        return result;
    };
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][START]" << "ensureCertificates";

    namePaths(&result);

    // Must come before any generation, because the pending files are created inside this folder.
    if (!ensureDirectory(result.baseDir, &error))
        return failWith();

    const bool rootExists = fileExists(result.rootCertificatePath);
    const bool leafExists = fileExists(result.leafCertificatePath);
    const bool keyExists = fileExists(result.encryptedLeafPrivateKeyPath);
    // One absent file is enough to make the whole set anew; the two others are then overwritten,
    // not reused.
    const bool missing = !(rootExists && leafExists && keyExists);
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][CHECK]" << "rootExists=" << rootExists
                      << "leafExists=" << leafExists << "encryptedKeyExists=" << keyExists << "missing=" << missing;

    // A file that cannot be read or parsed makes the whole set due, like one that does not fit
    // together below: the service then serves a trusted set again instead of its fallback.
    const auto remakeBecause = [&result](const QString &reason) {
        qWarning().noquote() << "[VelkMacLocalTlsCertificateManager][VERIFY]"
                             << "Local TLS material unusable, generating it anew" << "reason=" << reason;
        // Filled only for material that was present but unusable. Missing files and ordinary
        // renewals leave it alone, so a caller can tell damage from routine.
        result.remadeBecause = reason;
    };
    bool renewRoot = false;
    bool renewLeaf = false;
    if (!missing) {
        renewRoot = certificateNeedsRenewal(result.rootCertificatePath, RENEW_BEFORE_DAYS, &error);
        // The error text, not the return value, separates a failed check from a due certificate,
        // as both return true. With an unreadable root, renewRoot is true and the error is set, so
        // the leaf check is skipped and cannot clear that error.
        if (error.isEmpty())
            renewLeaf = certificateNeedsRenewal(result.leafCertificatePath, RENEW_BEFORE_DAYS, &error);
        // The shape is examined only for a root that was parsed and is not due, since a due root
        // is replaced anyway.
        if (error.isEmpty() && !renewRoot && !rootOfLocalShape(result.rootCertificatePath)) {
            // A root that browsers trust for every name: replaced in the stores like a renewed one.
            qWarning().noquote() << "[VelkMacLocalTlsCertificateManager][RENEWAL]"
                                 << "The root is not limited to the local names (path length 0, name constraints): "
                                    "making it anew";
            renewRoot = true;
        }
        if (!error.isEmpty()) {
            remakeBecause(error);
            // The failed check has already made renewRoot or renewLeaf true, so generation
            // follows. The text is cleared so that it does not pass for the error of a later step.
            error.clear();
        }
    }
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][RENEWAL]" << "renewRoot=" << renewRoot
                      << "renewLeaf=" << renewLeaf;

    if (missing || renewRoot || renewLeaf) {
        // Expected at the first start and at each renewal: nothing for the user to do.
        qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][GENERATE]" << "Certificate generation required"
                             << "missing=" << missing << "renewRoot=" << renewRoot << "renewLeaf=" << renewLeaf;
        // generateAndWrite has already stored and logged its error, and no key has been decrypted
        // into the result yet, so failWith is not needed here.
        if (!generateAndWrite(&result, &error))
            return result;
    }

    // What is on disk must work together: a file that cannot be read, a key file that no longer
    // decrypts (another machine identifier, damage) or a set that does not match makes the
    // material due, not a fallback. A set made at this start that fails so is not made again.
    for (;;) {
        // Reading comes first because it fills the three PEM fields that the match test takes; a
        // read failure skips the test and leaves its own reason in error.
        if (readMaterial(&result, &error) &&
            materialBelongsTogether(result.rootCertificatePem, result.leafCertificatePem, result.leafPrivateKeyPem,
                                    &error))
            break;
        // This flag ends the loop. An old set that fails is regenerated and tested once more; a
        // set made in this call that fails gives up here, so a lasting fault cannot cause endless
        // regeneration.
        if (result.leafCreatedOrRenewed)
            return failWith();
        remakeBecause(error);
        // The key may have been decrypted before the match failed. It is wiped before new material
        // is made, so it does not stay in the result if generation fails.
        wipe(result.leafPrivateKeyPem);
        error.clear();
        if (!generateAndWrite(&result, &error))
            return result;
    }

    result.ok = true;
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][DONE]" << "ensureCertificates success"
                      << "rootCreatedOrRenewed=" << result.rootCreatedOrRenewed
                      << "leafCreatedOrRenewed=" << result.leafCreatedOrRenewed
                      << "forceFirefoxRepair=" << result.forceFirefoxRepair;
    return result;
}

// Read-only counterpart of ensureCertificates: it makes no folder, renews nothing and reports a
// missing or unfit set as an error. A leaf inside the renewal window still passes, but an expired
// one fails the chain verification.
VelkMacLocalTlsCertificateManager::EnsureResult VelkMacLocalTlsCertificateManager::existingCertificates()
{
    EnsureResult result;
    namePaths(&result);
    QString error;
    if (!readMaterial(&result, &error) ||
        !materialBelongsTogether(result.rootCertificatePem, result.leafCertificatePem, result.leafPrivateKeyPem,
                                 &error)) {
        // readMaterial can succeed and the match still fail, so a decrypted key may be present at
        // this point and must not go back with the error.
        wipe(result.leafPrivateKeyPem);
        result.error = error;
        return result;
    }
    result.ok = true;
    return result;
}

// Both public entry points call this first, because reading and writing take their paths from the
// result. Renaming a file here makes an existing set look missing, which leads to a new root.
void VelkMacLocalTlsCertificateManager::namePaths(EnsureResult *result) const
{
    result->baseDir = certificateBaseDir();
    result->rootCertificatePath = result->baseDir + QStringLiteral("/tolvane-localhost-root-ca.pem");
    result->leafCertificatePath = result->baseDir + QStringLiteral("/tolvane-localhost-leaf.pem");
    result->encryptedLeafPrivateKeyPath = result->baseDir + QStringLiteral("/tolvane-localhost-leaf.key.enc");
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][PATH]" << "baseDir=" << result->baseDir
                      << "rootCertificatePath=" << result->rootCertificatePath
                      << "leafCertificatePath=" << result->leafCertificatePath
                      << "encryptedLeafPrivateKeyPath=" << result->encryptedLeafPrivateKeyPath;
}

// Stops at the first failure, and the fields read before it stay filled. The key is decrypted
// last, and the callers wipe it when this or the following match test fails.
bool VelkMacLocalTlsCertificateManager::readMaterial(EnsureResult *result, QString *error) const
{
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][READ]" << "Reading root certificate:"
                      << result->rootCertificatePath;
    if (!readFile(result->rootCertificatePath, &result->rootCertificatePem, error))
        return false;
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][READ]" << "Reading leaf certificate:"
                      << result->leafCertificatePath;
    if (!readFile(result->leafCertificatePath, &result->leafCertificatePem, error))
        return false;
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][READ]" << "Reading encrypted leaf private key:"
                      << result->encryptedLeafPrivateKeyPath;
    // Kept local because the result carries only the decrypted PEM.
    QByteArray encryptedKey;
    if (!readFile(result->encryptedLeafPrivateKeyPath, &encryptedKey, error))
        return false;

    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][DECRYPT]" << "Decrypting encrypted leaf private key"
                      << "encryptedSize=" << encryptedKey.size();
    if (!VelkMacLocalTlsCrypto::decryptForThisMac(encryptedKey, &result->leafPrivateKeyPem, error))
        return false;
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][DECRYPT]" << "Leaf private key decrypted successfully"
                      << "plainPemSize=" << result->leafPrivateKeyPem.size();
    return true;
}

// Makes a complete new set, even when only the leaf was due. Unlike most helpers here it needs a
// non-null error, which it copies into the result. The PEM fields of the result are not filled;
// the caller reads them back from disk, which also tests the written files.
bool VelkMacLocalTlsCertificateManager::generateAndWrite(EnsureResult *result, QString *error) const
{
    QByteArray rootPem;
    QByteArray leafPem;
    QByteArray keyPem;
    // Declared right after keyPem, so it is destroyed before it on each return path, while the
    // buffer still exists.
    WipedOnExit wipeKey(keyPem);
    if (!generateRootAndLeaf(&rootPem, &leafPem, &keyPem, error)) {
        result->error = *error;
        qCritical().noquote() << ERROR_TAG << *error;
        return false;
    }
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][GENERATE]" << "Root and leaf certificates generated"
                      << "rootPemSize=" << rootPem.size() << "leafPemSize=" << leafPem.size()
                      << "leafPrivateKeyPemSize=" << keyPem.size();

    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][ENCRYPT]" << "Encrypting leaf private key for this Mac";
    QByteArray encryptedKey;
    // Encryption comes before any file is touched, so a failure here leaves the old set as it was.
    if (!VelkMacLocalTlsCrypto::encryptForThisMac(keyPem, &encryptedKey, error)) {
        result->error = *error;
        qCritical().noquote() << ERROR_TAG << *error;
        return false;
    }
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][ENCRYPT]" << "Encrypted leaf private key created"
                      << "encryptedSize=" << encryptedKey.size();

    if (!replaceFiles({{result->rootCertificatePath, rootPem},
                       {result->leafCertificatePath, leafPem},
                       {result->encryptedLeafPrivateKeyPath, encryptedKey}},
                      error)) {
        result->error = *error;
        return false;
    }
    // The flags are set only once all three files are in place, so the caller is not told of a new
    // root that never reached the disk. The leaf flag also stops the retry loop in
    // ensureCertificates.
    result->rootCreatedOrRenewed = true;
    result->leafCreatedOrRenewed = true;
    result->forceFirefoxRepair = true;
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][GENERATE]"
                      << "Certificate files written successfully. Firefox repair is required.";
    return true;
}

// Works in two passes: write each new file under its pending name, then rename them. A full disk
// or a failed write therefore shows up in the first pass, before any of the old files has been
// replaced.
bool VelkMacLocalTlsCertificateManager::replaceFiles(const QVector<QPair<QString, QByteArray>> &files,
                                                     QString *error) const
{
    QStringList written;
    const auto discardWritten = [&written]() {
        for (const QString &pending : written)
            QFile::remove(pending);
    };
    // A name is added to the list only after its file is complete, so the list holds just the
    // pending files that are ready to be renamed.
    for (const auto &[path, content] : files) {
        const QString pending = path + QLatin1String(PENDING_SUFFIX);
        if (!writeFile(pending, content, error)) {
            discardWritten();
            return false;
        }
        written << pending;
    }
    for (const auto &file : files) {
        const QString pending = file.first + QLatin1String(PENDING_SUFFIX);
        // A rename within one folder swaps a single file atomically and replaces a link itself,
        // not its target. The three renames together are not atomic: a stop after the first leaves
        // a new root beside an old leaf and key, a mix that the match test in ensureCertificates
        // looks for.
        if (::rename(QFile::encodeName(pending).constData(), QFile::encodeName(file.first).constData()) != 0) {
            setError(error, QStringLiteral("Cannot write file: %1 error=%2").arg(file.first, QString::fromLocal8Bit(std::strerror(errno))));
            qCritical().noquote() << "[VelkMacLocalTlsCertificateManager][WRITE][ERROR]" << file.first << std::strerror(errno);
            // Pending files already renamed no longer exist under these names, so removing them
            // does nothing and the new files stay in place.
            discardWritten();
            return false;
        }
    }
    return true;
}

QString VelkMacLocalTlsCertificateManager::certificateBaseDir() const
{
    const QString folder = velk::platform::serviceLocalTlsFolder();
    qDebug().noquote() << "[VelkMacLocalTlsCertificateManager][PATH]" << "certificateBaseDir=" << folder;
    return folder;
}

// Gives the folder mode 0700. The execute bit is needed too, as without it the owner could not
// open files inside.
bool VelkMacLocalTlsCertificateManager::ensureDirectory(const QString &path, QString *error) const
{
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    if (QFileInfo(path).isDir()) {
        qDebug().noquote() << "[VelkMacLocalTlsCertificateManager][DIR]" << "Directory already exists:" << path;
        QFile::setPermissions(path, ownerOnly);
        return true;
    }
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][DIR]" << "Creating directory:" << path;
    // mkpath creates missing parents as well, but only the last folder gets the owner-only
    // permissions.
    if (!QDir().mkpath(path) || !QFile::setPermissions(path, ownerOnly)) {
        setError(error, QStringLiteral("Cannot create directory: ") + path);
        qCritical().noquote() << ERROR_TAG << "Cannot create directory:" << path;
        return false;
    }
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][DIR]" << "Directory created:" << path;
    return true;
}

bool VelkMacLocalTlsCertificateManager::fileExists(const QString &path) const
{
    // Whatever stands at the name counts, a link that leads nowhere included: it is then read
    // as damaged material and replaced, with a record that names it.
    struct stat info {};
    const bool exists = ::lstat(QFile::encodeName(path).constData(), &info) == 0;
    qDebug().noquote() << "[VelkMacLocalTlsCertificateManager][EXISTS]" << path << exists;
    return exists;
}

// Returns true when the root may stay. An unreadable file also gives true, so it is not logged as
// a root of the wrong shape.
bool VelkMacLocalTlsCertificateManager::rootOfLocalShape(const QString &rootPath) const
{
    QByteArray pem;
    QString why;
    // One that cannot be read is the renewal check's to report.
    return !readMaterialFile(rootPath, &pem, &why) || rootHasLocalShape(pem);
}

// Returns true both for a certificate that is due and for one that cannot be judged; in the second
// case error is set. It is cleared on entry, so a caller can rely on an empty text meaning that
// the check itself worked.
bool VelkMacLocalTlsCertificateManager::certificateNeedsRenewal(const QString &certificatePath, int renewBeforeDays,
                                                                QString *error) const
{
    if (error)
        error->clear();
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][RENEWAL]" << "Checking certificate renewal:" << certificatePath
                      << "renewBeforeDays=" << renewBeforeDays;
    QByteArray pem;
    QString why;
    if (!readMaterialFile(certificatePath, &pem, &why)) {
        setError(error, QStringLiteral("Cannot open certificate: ") + certificatePath);
        qCritical().noquote() << RENEWAL_ERROR_TAG << "Cannot open certificate:" << certificatePath << why;
        return true;
    }
    BioPtr bio = memoryBio(pem);
    if (!bio) {
        setError(error, QStringLiteral("BIO_new_mem_buf failed"));
        qCritical().noquote() << RENEWAL_ERROR_TAG << "BIO_new_mem_buf failed:" << certificatePath;
        return true;
    }
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        setError(error, QStringLiteral("Cannot parse certificate: ") + certificatePath);
        qCritical().noquote() << RENEWAL_ERROR_TAG << "Cannot parse certificate:" << certificatePath;
        return true;
    }
    int days = 0;
    int seconds = 0;
    // The difference is taken from now to notAfter, so it is positive while the certificate is
    // valid and negative once it has expired.
    Asn1TimePtr from(ASN1_TIME_set(nullptr, now()));
    if (!from || ASN1_TIME_diff(&days, &seconds, from.get(), X509_get0_notAfter(certificate.get())) != 1) {
        setError(error, QStringLiteral("ASN1_TIME_diff failed: ") + certificatePath);
        qCritical().noquote() << RENEWAL_ERROR_TAG << "ASN1_TIME_diff failed:" << certificatePath;
        return true;
    }
    // days counts whole days and the limit is inclusive. With a limit of 15, a certificate with 15
    // days and 23 hours left gives 15 and is renewed, while one with 16 days is kept. An expired
    // one gives zero or less and is renewed too.
    const bool needsRenewal = days <= renewBeforeDays;
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][RENEWAL]" << "Certificate remaining days=" << days
                      << "seconds=" << seconds << "needsRenewal=" << needsRenewal << "certPath=" << certificatePath;
    return needsRenewal;
}

// Succeeds only when each byte has been written and flushed to disk. replaceFiles depends on this,
// because its rename must not put a partly stored file over a good one.
bool VelkMacLocalTlsCertificateManager::writeFile(const QString &path, const QByteArray &data, QString *error) const
{
    // Made anew, owner-only from the start, so the content is never readable by others and
    // whatever was left at the name (a FIFO, a link) is neither opened nor followed.
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    // O_EXCL refuses a name that reappears after the unlink instead of opening it. The umask can
    // only take bits away from the mode given here, so the fchmod below sets exactly 0600.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        setError(error, QStringLiteral("Cannot write file: %1 error=%2").arg(path, reason));
        qCritical().noquote() << "[VelkMacLocalTlsCertificateManager][WRITE][ERROR]" << path << reason;
        return false;
    }
    ::fchmod(fd, 0600);
    qint64 done = 0;
    // write may take fewer bytes than offered, so the rest is sent from the new offset. An
    // interrupted call is repeated, and any other failure leaves done short of the size.
    while (done < data.size()) {
        const ssize_t count = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        done += count;
    }
    // fsync runs only after a full write, and its failure counts as an incomplete file: write
    // errors can surface as late as this.
    const bool complete = done == data.size() && ::fsync(fd) == 0;
    // Taken before close, which may overwrite errno.
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    if (!complete) {
        setError(error, QStringLiteral("Partial write failed: %1 error=%2").arg(path, reason));
        qCritical().noquote() << "[VelkMacLocalTlsCertificateManager][WRITE][ERROR]" << "Partial write failed:" << path << reason;
        return false;
    }
    qInfo().noquote() << "[VelkMacLocalTlsCertificateManager][WRITE]" << "File written:" << path << "size=" << data.size()
                      << "permissions=ReadOwner|WriteOwner";
    return true;
}

// Wraps readMaterialFile for the reading step: the short reason is put into a message with the
// path, so the error and remadeBecause name the file concerned.
bool VelkMacLocalTlsCertificateManager::readFile(const QString &path, QByteArray *data, QString *error) const
{
    QString why;
    if (!data || !readMaterialFile(path, data, &why)) {
        setError(error, QStringLiteral("Cannot read file: %1 error=%2").arg(path, why));
        qCritical().noquote() << "[VelkMacLocalTlsCertificateManager][READ][ERROR]" << path << why;
        return false;
    }
    qDebug().noquote() << "[VelkMacLocalTlsCertificateManager][READ]" << "File read:" << path << "size=" << data->size();
    return true;
}

// Tests three things in turn: that all parts parse, that the leaf verifies against this root at
// the current time, and that the key is the leaf's own. Files that are each valid but come from
// different generations fail one of the last two.
bool VelkMacLocalTlsCertificateManager::materialBelongsTogether(const QByteArray &rootPem, const QByteArray &leafPem,
                                                                const QByteArray &keyPem, QString *reason) const
{
    BioPtr rootBio = memoryBio(rootPem);
    BioPtr leafBio = memoryBio(leafPem);
    BioPtr keyBio = memoryBio(keyPem);
    // A null BIO gives a null object, so running out of memory and a damaged PEM both end in the
    // same parse error.
    X509Ptr root(rootBio ? PEM_read_bio_X509(rootBio.get(), nullptr, nullptr, nullptr) : nullptr);
    X509Ptr leaf(leafBio ? PEM_read_bio_X509(leafBio.get(), nullptr, nullptr, nullptr) : nullptr);
    PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!root || !leaf || !key) {
        setError(reason, QStringLiteral("Local TLS material cannot be parsed"));
        return false;
    }
    // The store holds this root alone, so a leaf signed by another authority fails even if the
    // system trusts that authority. The context is declared last and so is freed before the store
    // and leaf it points to.
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!store || !context || X509_STORE_add_cert(store.get(), root.get()) != 1 ||
        X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), nullptr) != 1) {
        setError(reason, QStringLiteral("Leaf certificate cannot be verified"));
        return false;
    }
    // Verification uses now() instead of the library's own clock, so validity is judged by the
    // same time as the renewal check.
    X509_STORE_CTX_set_time(context.get(), 0, now());
    if (X509_verify_cert(context.get()) != 1) {
        setError(reason, QStringLiteral("Leaf certificate does not verify against the root: %1")
                             .arg(QString::fromLatin1(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())))));
        return false;
    }
    // Chain verification never looks at the private key. This compares it with the public key in
    // the leaf; a mismatched pair would otherwise only fail once a server tried to use it.
    if (X509_check_private_key(leaf.get(), key.get()) != 1) {
        setError(reason, QStringLiteral("Leaf private key does not belong to the leaf certificate"));
        return false;
    }
    return true;
}
