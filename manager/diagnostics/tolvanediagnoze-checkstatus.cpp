#include "tolvanediagnoze.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>

#include <algorithm>
#include <optional>
#include <mutex>
#include <netdb.h>
#include <unistd.h>

#include "serviceanswer.h"
#include "velk-local-service.h"
#include "velk-local-tls-hosts.h"
#include "velk-platform-process.h"
#include "velk-dispatch-socket.h"
#include "velk-platform-socket-owner.h"
#include "velk-store-being-read.h"
#include "velk-unfinished-command.h"

namespace {

// How long the service may take to shake hands and send its status page.
constexpr int ServiceAnswerTimeoutMs = 3000;
// The status page is about 11 KB; more is not read.
constexpr int LongestAnswer = 64 * 1024;
// The key under which the service's status page keeps the visitor's language: found in no other
// program's answer.
constexpr char StatusPageMark[] = "tolvane-status-lang";

// A whole head of a 200 answer in HTML, and a body that carries the status page's mark.
bool isStatusPageAnswer(const QByteArray &answer)
{
    const int headEnd = answer.indexOf("\r\n\r\n");
    if (headEnd < 0 || !answer.startsWith("HTTP/1.1 200 "))
        return false;
    const QByteArray head = answer.left(headEnd).toLower();
    return head.contains("\r\ncontent-type: text/html") && answer.indexOf(StatusPageMark, headEnd) > 0;
}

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

bool TolvaneDiagnoze_CheckStatus::isServiceAnswering(int timeoutMs)
{
    const QByteArray answer =
        askServicePort(QByteArrayLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"), timeoutMs,
                       LongestAnswer, isStatusPageAnswer);
    const bool answered = isStatusPageAnswer(answer);
    qDebug() << "Tolvane HTTPS service status page on its port:" << (answered ? "true" : "false");
    return answered;
}

QString TolvaneDiagnoze_CheckStatus::unfinishedCommandText()
{
    const std::optional<velk::platform::UnfinishedCommand> command = velk::platform::readUnfinishedCommand();
    if (!command)
        return QString();
    const qint64 minutes = std::max<qint64>(0, QDateTime::currentSecsSinceEpoch() - command->sinceEpochSeconds) / 60;
    if (command->endedWhileStarting)
        return QStringLiteral("%1 modülü başlatılırken yanıt vermedi ve kapatıldı; servis yeni istekleri karşılıyor.")
            .arg(command->library);
    if (command->moduleEnded)
        return QStringLiteral("Yanıt vermeyen imzalama işlemi sonlandırıldı: %1 modülünün işlemi kapatıldı, servis yeni "
                              "istekleri karşılıyor.")
            .arg(command->library);
    return QStringLiteral("İmzalama işlemi %1 dakikadır sürüyor (%2). Servisi yeniden başlatmak bu işlemi sonlandırır.")
        .arg(minutes)
        .arg(command->library);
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
    bean.serviceAnswers = isServiceAnswering(ServiceAnswerTimeoutMs);
    bean.hostResolved = hostNameResolves(lookupHostName().toUtf8());
    bean.unfinishedCommand = unfinishedCommandText();
    bean.dispatcherHoldsPort = !velk::platform::dispatcherSocketPath().empty();
    // Where the dispatcher holds the port, its holder is no other user's program.
    if (!bean.dispatcherHoldsPort && (!bean.serviceRunning || !bean.serviceAnswers)) {
        // Another user's Tolvane on the port: this user's service cannot listen, and the one
        // that answers there serves its own user only.
        const auto holder =
            velk::platform::tcpListenerHolder(velk::localservice::SERVICE_HOST, velk::localservice::SERVICE_PORT);
        if (holder && holder->uid != ::getuid())
            bean.portHolder = QString::fromStdString(holder->userName);
    }
    if (const std::optional<QString> store = velk::platform::readStoreBeingRead())
        bean.storeBeingRead = QStringLiteral("Tarayıcı sertifika deposu okunuyor: %1").arg(*store);
    emit statusChecked(bean);
}

void TolvaneDiagnoze_CheckStatus::onClientStatusChanged(int status)
{
    qDebug() << "Tolvane client connection status:" << status;
}
