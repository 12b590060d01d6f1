#include "velk-platform-settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <QDir>
#include <QFileInfo>

#include "velk-platform.h"

namespace velk::platform {

namespace {

std::mutex pathMutex;
QString pathOverride;

// The store's writer takes "<file>.lock" and holds an advisory lock on it while it writes; to
// take a stale one away it first takes "<file>.lock.rmlock" the same way, and so on for that
// one. A writer ended between making such a file and writing its owner into it (it reads the
// machine's and boot's identifiers in between) leaves it empty, and the next writer then waits
// 30 s, as for a live owner, before it takes the file as stale.
void removeAbandonedLock(const QString &lockPath)
{
    const QByteArray name = QFile::encodeName(lockPath);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0 && info.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ::unlink(name.constData());
    ::close(fd);
}

void removeAbandonedLocks(const QString &path)
{
    // Each level needs a writer ended at that very point; a few levels are plenty.
    constexpr int LEVELS = 6;
    QString lockPath = path + QStringLiteral(".lock");
    for (int level = 0; level < LEVELS; ++level, lockPath += QStringLiteral(".rmlock"))
        removeAbandonedLock(lockPath);
}

std::unique_ptr<QSettings> openPrivateSettings(const QString &path)
{
    makePrivateFile(path);
    removeAbandonedLocks(path);
    return std::make_unique<QSettings>(path, QSettings::NativeFormat);
}

} // namespace

// The settings writer replaces the file through a temporary copy that takes over the mode of
// the file it replaces; a file that exists with 0600 before the first write therefore stays so.
void makePrivateFile(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir(folder).exists()) {
        QDir().mkpath(folder);
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

QString managerDefaultSettingsPath()
{
    std::lock_guard<std::mutex> guard(pathMutex);
    if (!pathOverride.isEmpty())
        return pathOverride;
    return QDir(configurationFolder()).filePath(QStringLiteral("Tolvane/tolvane-management.conf"));
}

void setManagerDefaultSettingsPath(const QString &path)
{
    std::lock_guard<std::mutex> guard(pathMutex);
    pathOverride = path;
}

std::unique_ptr<QSettings> openManagerDefaultSettings()
{
    return openPrivateSettings(managerDefaultSettingsPath());
}

QString serviceSettingsPath()
{
    return QDir(configurationFolder()).filePath(QStringLiteral("com.velk.tolvane/TolvaneJSONPService.conf"));
}

std::unique_ptr<QSettings> openServiceSettings()
{
    return openPrivateSettings(serviceSettingsPath());
}

} // namespace velk::platform
