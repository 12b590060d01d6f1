#include "httplistener.h"

#include <QTcpSocket>
#include <QTimer>

#include <unistd.h>

namespace ostrelle {

namespace {

const char REPLY_503[] = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
// The server stops accepting after an accept error (no descriptor left, for one); it tries again
// after this pause, while the connection waits in the backlog.
const int ACCEPT_RETRY_MS = 100;

} // namespace

HttpListener::HttpListener(const QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent)
    : QTcpServer(parent), settings(settings), requestHandler(requestHandler)
{
    qRegisterMetaType<tSocketDescriptor>("tSocketDescriptor");
    connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        qWarning("HttpListener: cannot accept a connection: %s", qPrintable(errorString()));
        QTimer::singleShot(ACCEPT_RETRY_MS, this, [this] {
            if (isListening())
                resumeAccepting();
        });
    });
    listen();
}

HttpListener::~HttpListener()
{
    close();
    qDebug("HttpListener: destroyed");
}

void HttpListener::listen()
{
    if (!pool)
        pool = new HttpConnectionHandlerPool(settings, requestHandler);
    const QString host = settings->value("host").toString();
    const quint16 port = quint16(settings->value("port").toInt() & 0xffff);
    const QHostAddress address = host.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(host);
    if (QTcpServer::listen(address, port))
        qDebug("HttpListener: Listening on port %i", int(serverPort()));
    else
        qCritical("HttpListener: Cannot bind on port %i: %s", int(port), qPrintable(errorString()));
}

void HttpListener::close()
{
    QTcpServer::close();
    qDebug("HttpListener: closed");
    delete pool;
    pool = nullptr;
}

void HttpListener::incomingConnection(qintptr socketDescriptor)
{
    HttpConnectionHandler *handler = pool ? pool->getConnectionHandler() : nullptr;
    if (handler) {
        QMetaObject::invokeMethod(handler, "handleConnection", Qt::QueuedConnection,
                                  Q_ARG(tSocketDescriptor, tSocketDescriptor(socketDescriptor)));
        return;
    }
    qDebug("HttpListener: Too many incoming connections");
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        ::close(int(socketDescriptor));
        delete socket;
        return;
    }
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write(REPLY_503, sizeof REPLY_503 - 1);
    socket->disconnectFromHost();
}

} // namespace ostrelle
