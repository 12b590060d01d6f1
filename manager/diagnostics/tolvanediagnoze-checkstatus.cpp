#include "tolvanediagnoze.h"

#include <QDebug>
#include <QFileInfo>

#include <mutex>
#include <netdb.h>

#include "velk-local-tls-hosts.h"
#include "velk-platform-process.h"

namespace {

// A real look-up (the library's helper answers true without one); freed on every path.
bool hostNameResolves(const QByteArray &name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int status = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    if (found)
        ::freeaddrinfo(found);
    return status == 0;
}

} // namespace

TolvaneDiagnoze_CheckStatus::TolvaneDiagnoze_CheckStatus(QObject *parent) : QThread(parent)
{
    static std::once_flag registered;
    std::call_once(registered, [] { qRegisterMetaType<TolvaneStatusBean>("TolvaneStatusBean"); });
}

QString TolvaneDiagnoze_CheckStatus::lookupHostName()
{
    const QString configured = qEnvironmentVariable("TOLVANE_READINESS_HOST");
    return configured.isEmpty() ? QString::fromLatin1(velk::localtls::SECOND_LOCAL_HOST_NAME) : configured;
}

bool TolvaneDiagnoze_CheckStatus::isProcessRunning(const QString &executablePath)
{
    qDebug() << "Checking if" << executablePath << "is up and running";
    const int count = velk::platform::findProcessesByExecutable(executablePath).size();
    qDebug() << "Method output:" << count << "process is running:" << (count > 0 ? "true" : "false");
    return count > 0;
}

void TolvaneDiagnoze_CheckStatus::run()
{
    const QString path = velk::platform::serviceExecutablePath();
    qDebug() << "Tolvane HTTPS service path:" << path;
    qDebug() << "Tolvane HTTPS service process:" << QFileInfo(path).fileName();
    TolvaneStatusBean bean;
    bean.serviceInstalled = QFileInfo(path).isFile();
    bean.serviceRunning = isProcessRunning(path);
    bean.hostResolved = hostNameResolves(lookupHostName().toUtf8());
    emit statusChecked(bean);
}

void TolvaneDiagnoze_CheckStatus::onClientStatusChanged(int status)
{
    qDebug() << "Tolvane client connection status:" << status;
}
