#include "velk-platform-nss-store-files.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include "velk-platform.h"

namespace velk::platform {

namespace {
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
// pkcs11.txt, the module list beside them, is never opened: see OpenDatabase.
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

QString userNssDatabaseFolder()
{
    // Chromium reads ~/.pki/nssdb once anything stands there; without it, the store below the data
    // folder, which its first TLS connection makes.
    const QString shared = QDir(homeFolder()).filePath(QStringLiteral(".pki/nssdb"));
    struct stat info {};
    if (::lstat(QFile::encodeName(shared).constData(), &info) == 0)
        return shared;
    return QDir(dataFolder()).filePath(QStringLiteral("pki/nssdb"));
}


} // namespace velk::platform
