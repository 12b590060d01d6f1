#include "velk-platform-settings.h"

#include <fcntl.h>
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
    const QString path = managerDefaultSettingsPath();
    makePrivateFile(path);
    return std::make_unique<QSettings>(path, QSettings::NativeFormat);
}

QString serviceSettingsPath()
{
    return QDir(configurationFolder()).filePath(QStringLiteral("com.velk.tolvane/TolvaneJSONPService.conf"));
}

std::unique_ptr<QSettings> openServiceSettings()
{
    const QString path = serviceSettingsPath();
    makePrivateFile(path);
    return std::make_unique<QSettings>(path, QSettings::NativeFormat);
}

} // namespace velk::platform
