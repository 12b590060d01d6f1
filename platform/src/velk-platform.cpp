#include "velk-platform.h"

#include <QDir>
#include <QStandardPaths>

namespace velk::platform {

QString homeFolder()
{
    const QByteArray home = qgetenv("HOME");
    return home.isEmpty() ? QDir::homePath() : QString::fromLocal8Bit(home);
}

QString logFolder()
{
    return QDir(homeFolder()).filePath(QStringLiteral("Library/Logs/Tolvane"));
}

QString applicationDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

} // namespace velk::platform
