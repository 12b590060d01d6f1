#include "velk-store-being-read.h"

#include "velk-platform-process.h"

#include <QFile>
#include <QList>
#include <QSaveFile>

#include <unistd.h>

namespace velk::platform {

namespace {

// A process id and a folder; anything longer is not ours.
constexpr qint64 LongestRecord = 8192;

} // namespace

QString storeBeingReadFile()
{
    const QString folder = userRuntimeFolder();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/tolvane-service-store-being-read");
}

void noteStoreBeingRead(const QString &folder)
{
    const QString path = storeBeingReadFile();
    if (path.isEmpty())
        return;
    if (folder.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QByteArray::number(::getpid()) + '\n' + folder.toUtf8() + '\n');
    file.commit();
}

std::optional<QString> readStoreBeingRead()
{
    QFile file(storeBeingReadFile());
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = file.read(LongestRecord).split('\n');
    if (lines.size() < 2)
        return std::nullopt;
    const pid_t pid = pid_t(lines.at(0).toInt());
    // A record left by a service that ended (its process id perhaps given to another program since).
    if (pid <= 0 || !findProcessesByExecutable(serviceExecutablePath()).contains(pid))
        return std::nullopt;
    return QString::fromUtf8(lines.at(1));
}

} // namespace velk::platform
