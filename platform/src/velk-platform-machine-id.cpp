/*
 * Finds the machine's identifier by trying a list of files in order and taking the first line of
 * the first one that yields text. The list is the system's usual pair unless an override is set,
 * which a mutex guards.
 */
#include "velk-platform-machine-id.h"

#include <QFile>

#include <mutex>

namespace velk::platform {

namespace {

std::mutex filesMutex;
QStringList filesOverride;

// The identifier is 32 hexadecimal digits; anything far longer is not one.
constexpr qint64 MAX_IDENTIFIER_FILE_SIZE = 4096;

} // namespace

QStringList machineIdentifierFiles()
{
    std::lock_guard<std::mutex> guard(filesMutex);
    if (!filesOverride.isEmpty())
        return filesOverride;
    return {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")};
}

// An empty list brings the default files back.
void setMachineIdentifierFiles(const QStringList &files)
{
    std::lock_guard<std::mutex> guard(filesMutex);
    filesOverride = files;
}

QByteArray machineIdentifier(QString *source)
{
    // Works on a copy of the list, so the mutex is not held while files are read.
    const QStringList files = machineIdentifierFiles();
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = file.read(MAX_IDENTIFIER_FILE_SIZE);
        const QByteArray identifier = content.left(content.indexOf('\n')).trimmed();
        if (identifier.isEmpty())
            continue;
        if (source)
            *source = path;
        return identifier;
    }
    // On failure `source` names every file tried, joined by spaces.
    if (source)
        *source = files.join(QLatin1Char(' '));
    return {};
}

} // namespace velk::platform
