#include "localtls-environment.h"

#include <QDir>
#include <QFile>

#include <stdexcept>

#include <sys/stat.h>

#include "velk-platform-machine-id.h"

namespace tolvane::test {

namespace {

// An empty saved value stands for a variable that was not set.
void restoreVariable(const char *name, const QByteArray &saved)
{
    if (saved.isEmpty())
        qunsetenv(name);
    else
        qputenv(name, saved);
}

} // namespace

LocalTlsEnvironment::LocalTlsEnvironment()
    : savedHome_(qgetenv("HOME")), savedConfigHome_(qgetenv("XDG_CONFIG_HOME")), savedDataHome_(qgetenv("XDG_DATA_HOME"))
{
    QDir().mkpath(QString::fromStdString(home()));
    qputenv("HOME", QByteArray::fromStdString(home()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home() + "/.config"));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir_.file("data")));
    velk::platform::setMachineIdentifierFiles({QString::fromStdString(machineIdFile())});
    setMachineId("0123456789abcdef0123456789abcdef");
}

LocalTlsEnvironment::~LocalTlsEnvironment()
{
    velk::platform::setMachineIdentifierFiles({});
    qputenv("HOME", savedHome_);
    restoreVariable("XDG_CONFIG_HOME", savedConfigHome_);
    restoreVariable("XDG_DATA_HOME", savedDataHome_);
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
    // Where the service keeps it whatever program runs the manager class (this test's, here).
    return QString::fromStdString(dir_.file("data")) + QStringLiteral("/tolvane-service-macosx/LocalTLS");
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
