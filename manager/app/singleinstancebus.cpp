#include "singleinstancebus.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QTimer>

#include <memory>

#include <easylogging++.h>

#include "velk-platform-process.h"

namespace {

constexpr int ProbeTimeoutMs = 200;
// How long a start waits for another start's turn at the name.
constexpr int NameLockTimeoutMs = 5000;

} // namespace

SingleInstanceBus::SingleInstanceBus(const QString &serverName, QObject *parent)
    : QObject(parent), serverName(serverName)
{
}

SingleInstanceBus::~SingleInstanceBus()
{
    if (server)
        server->close();
}

QString SingleInstanceBus::socketPath(const QString &serverName)
{
    // A bare name would put the socket in the shared temp folder, where another user may hold it.
    const QString folder = velk::platform::userRuntimeFolder();
    return folder.isEmpty() ? QString() : QDir(folder).filePath(serverName);
}

bool SingleInstanceBus::send(const QString &serverName, const QString &message, int timeoutMs)
{
    const QString path = socketPath(serverName);
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::WriteOnly);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(message.toUtf8());
    socket.flush();
    socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstanceBus::listen()
{
    return server->listen(socketPath(serverName));
}

bool SingleInstanceBus::startServer()
{
    if (socketPath(serverName).isEmpty()) {
        LOG(WARNING) << "SingleInstanceBus " << "No private runtime folder for the IPC socket. Not listening.";
        return false;
    }
    primaryHoldsName = false;
    // Starts at the same moment take turns: otherwise one could take the name for stale in the
    // moment between another's bind and listen, remove it and listen too. A lock left by an
    // ended process is taken over.
    QLockFile nameLock(socketPath(serverName) + QStringLiteral(".lock"));
    if (!nameLock.tryLock(NameLockTimeoutMs))
        LOG(WARNING) << "SingleInstanceBus " << "No turn at the name. Listening all the same.";
    if (!server)
        server = new QLocalServer(this);
    // No socket options: with them the toolkit binds elsewhere and renames the socket over the
    // name, which would take a live primary's name. The folder is private to the user instead.
    if (listen()) {
        LOG(INFO) << "SingleInstanceBus " << "IPC server started (primary): " << serverName.toStdString();
        connect(server, &QLocalServer::newConnection, this, &SingleInstanceBus::acceptConnections);
        return true;
    }
    LOG(WARNING) << "SingleInstanceBus " << "IPC listen failed. error=" << int(server->serverError())
                 << " msg=" << server->errorString().toStdString();
    if (server->serverError() != QAbstractSocket::AddressInUseError)
        return false;

    // A name in use may belong to a live primary: only a name nobody answers on is stale.
    QLocalSocket probe;
    probe.connectToServer(socketPath(serverName));
    if (probe.waitForConnected(ProbeTimeoutMs)) {
        probe.abort();
        primaryHoldsName = true;
        LOG(WARNING) << "SingleInstanceBus " << "Another instance listens on the name. Secondary.";
        return false;
    }

    LOG(WARNING) << "SingleInstanceBus " << "Address in use. Trying removeServer and listen again...";
    QLocalServer::removeServer(socketPath(serverName));
    if (!listen()) {
        LOG(WARNING) << "SingleInstanceBus " << "Still cannot listen after removeServer. Secondary.";
        return false;
    }
    LOG(INFO) << "SingleInstanceBus " << "IPC server started after removeServer (primary): " << serverName.toStdString();
    connect(server, &QLocalServer::newConnection, this, &SingleInstanceBus::acceptConnections);
    return true;
}

void SingleInstanceBus::acceptConnections()
{
    while (server->hasPendingConnections()) {
        QLocalSocket *socket = server->nextPendingConnection();
        auto message = std::make_shared<IncomingMessage>();
        // The message ends when the sender closes; a silent peer is dropped after the idle time.
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->setInterval(IdleTimeoutMs);
        connect(idle, &QTimer::timeout, socket, [socket, message] {
            LOG(WARNING) << "SingleInstanceBus " << "IPC connection idle, dropped";
            message->dropped = true;
            socket->abort();
        });
        connect(socket, &QLocalSocket::readyRead, this, [socket, idle, message] {
            idle->start();
            readConnection(socket, *message);
        });
        connect(socket, &QLocalSocket::disconnected, this,
                [this, socket, message] { finishConnection(socket, *message); });
        idle->start();
        readConnection(socket, *message);
    }
}

void SingleInstanceBus::readConnection(QLocalSocket *socket, IncomingMessage &message)
{
    const QByteArray chunk = socket->readAll();
    if (message.dropped)
        return;
    if (message.bytes.size() + chunk.size() > MaxMessageBytes) {
        LOG(WARNING) << "SingleInstanceBus " << "IPC message over " << MaxMessageBytes << " bytes, dropped";
        message.dropped = true;
        message.bytes.clear();
        socket->abort();
        return;
    }
    message.bytes.append(chunk);
}

void SingleInstanceBus::finishConnection(QLocalSocket *socket, IncomingMessage &message)
{
    if (message.finished)
        return;
    message.finished = true;
    readConnection(socket, message);
    socket->deleteLater();
    if (message.dropped || message.bytes.isEmpty())
        return;
    // Decoding stops at the first NUL byte.
    const QString text = QString::fromUtf8(message.bytes.constData(),
                                           int(qstrnlen(message.bytes.constData(), uint(message.bytes.size()))));
    LOG(INFO) << "SingleInstanceBus " << "Received IPC message: " << text.toStdString();
    emit messageReceived(text);
}
