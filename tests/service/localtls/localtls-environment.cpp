#include "localtls-environment.h"

#include <QDir>
#include <QFile>

#include <stdexcept>

#include <sys/stat.h>

#include "velk-platform-machine-id.h"
#include "velk-platform.h"

namespace tolvane::test {

LocalTlsEnvironment::LocalTlsEnvironment()
    : savedHome_(qgetenv("HOME")), savedDataHome_(qgetenv("XDG_DATA_HOME"))
{
    QDir().mkpath(QString::fromStdString(home()));
    qputenv("HOME", QByteArray::fromStdString(home()));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir_.file("data")));
    velk::platform::setMachineIdentifierFiles({QString::fromStdString(machineIdFile())});
    setMachineId("0123456789abcdef0123456789abcdef");
}

LocalTlsEnvironment::~LocalTlsEnvironment()
{
    velk::platform::setMachineIdentifierFiles({});
    qputenv("HOME", savedHome_);
    if (savedDataHome_.isEmpty())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", savedDataHome_);
}

void LocalTlsEnvironment::setMachineId(const QByteArray &identifier)
{
    if (identifier.isEmpty())
        QFile::remove(QString::fromStdString(machineIdFile()));
    else
        writeFile(machineIdFile(), identifier + "\n");
}

QString LocalTlsEnvironment::tlsFolder() const
{
    return velk::platform::applicationDataFolder() + QStringLiteral("/LocalTLS");
}

std::string openssl(const std::string &arguments, int *status)
{
    std::string output;
    const int code = runCommand("openssl " + arguments, &output);
    if (status)
        *status = code;
    return output;
}

unsigned fileMode(const std::string &path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error("cannot stat " + path);
    return info.st_mode & 07777;
}

} // namespace tolvane::test
