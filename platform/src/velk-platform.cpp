#include "velk-platform.h"

#include <QDir>

namespace velk::platform {

namespace {

// An XDG base folder from its variable; a relative one is invalid and ignored, as the
// base-directory rule says.
QString xdgFolder(const char *variable, const QString &fallback)
{
    const QString value = QString::fromLocal8Bit(qgetenv(variable));
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return QDir(homeFolder()).filePath(fallback);
}

} // namespace

QString homeFolder()
{
    const QByteArray home = qgetenv("HOME");
    return home.isEmpty() ? QDir::homePath() : QString::fromLocal8Bit(home);
}

QString logFolder()
{
    return QDir(homeFolder()).filePath(QStringLiteral("Library/Logs/Tolvane"));
}

QString configurationFolder()
{
    return xdgFolder("XDG_CONFIG_HOME", QStringLiteral(".config"));
}

QString dataFolder()
{
    return xdgFolder("XDG_DATA_HOME", QStringLiteral(".local/share"));
}

QString serviceLocalTlsFolder()
{
    // Named after the service's program, wherever the program that asks runs from.
    return dataFolder() + QStringLiteral("/tolvane-service-macosx/LocalTLS");
}

} // namespace velk::platform
