#include "httplistener.h"

#include <sys/socket.h>
#include <unistd.h>

#include "httpresponse.h"
#include "velk-platform-socket-owner.h"

namespace ostrelle {

namespace {

const char REPLY_503[] = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
const char REFUSAL_TEXT[] = "This Tolvane belongs to another user of this computer and serves only that user's programs.\r\n";
// The server stops accepting after an accept error (no descriptor left, for one); it tries again
// after this pause, while the connection waits in the backlog.
const int ACCEPT_RETRY_MS = 100;
// Room in the accept queue for every connection another user can hold open at once on a busy
// machine, with the owner's behind them: the toolkit's own is 50.
const int BACKLOG = 1024;
// Refusals under way at once. Another user's connections: a few, each held two seconds and a
// half at most, so that a flood of them costs little. The owner's beyond the pool: a burst of
// the owner's own programs is answered rather than cut.
const int STRANGER_BUDGET = 4;
const int BUSY_BUDGET = 256;
const int HELD_BACK_REPORT_MS = 10000;

QByteArray refusalReply()
{
    return HttpResponse::wholeReply(403, "Forbidden",
                                    {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}},
                                    QByteArray(REFUSAL_TEXT));
}

void raiseBacklog(QTcpServer *server)
{
    ::listen(int(server->socketDescriptor()), BACKLOG);
}

} // namespace

// A further address of the same listener: its connections are the listener's.
class HttpListener::SecondAddress : public QTcpServer {
public:
    explicit SecondAddress(HttpListener *listener) : QTcpServer(listener), listener(listener) {}

protected:
    void incomingConnection(qintptr socketDescriptor) override { listener->incomingConnection(socketDescriptor); }

private:
    HttpListener *const listener;
};

HttpListener::HttpListener(const QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent)
    : QTcpServer(parent), settings(settings), requestHandler(requestHandler)
{
    qRegisterMetaType<tSocketDescriptor>("tSocketDescriptor");
    connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) { retryAfterAcceptError(this); });
    connect(&heldBackReports, &QTimer::timeout, this, [this] { records.reportHeldBack(); });
    heldBackReports.start(HELD_BACK_REPORT_MS);
    listen();
}

HttpListener::~HttpListener()
{
    close();
    qDebug("HttpListener: destroyed");
}

void HttpListener::retryAfterAcceptError(QTcpServer *server)
{
    if (records.acceptErrors.admit())
        qWarning("HttpListener: cannot accept a connection: %s", qPrintable(server->errorString()));
    QTimer::singleShot(ACCEPT_RETRY_MS, server, [server] {
        if (server->isListening())
            server->resumeAccepting();
    });
}

void HttpListener::listen()
{
    if (!pool) {
        pool = new HttpConnectionHandlerPool(settings, requestHandler);
        busyReplies = std::make_unique<HttpRefuser>(QByteArray(REPLY_503), BUSY_BUDGET, pool->sslConfig(), &records);
        strangerReplies = std::make_unique<HttpRefuser>(refusalReply(), STRANGER_BUDGET, pool->sslConfig(), &records);
    }
    if (settings->value("handedOnly").toBool()) {
        qDebug("HttpListener: serving the connections handed to it");
        return;
    }
    const QString host = settings->value("host").toString();
    const quint16 port = quint16(settings->value("port").toInt() & 0xffff);
    const QHostAddress address = host.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(host);
    if (!QTcpServer::listen(address, port)) {
        qCritical("HttpListener: Cannot bind on port %i: %s", int(port), qPrintable(errorString()));
        return;
    }
    raiseBacklog(this);
    qDebug("HttpListener: Listening on port %i", int(serverPort()));
    listenOnSecondAddress();
}

void HttpListener::listenOnSecondAddress()
{
    const QString host = settings->value("alsoHost").toString();
    secondError = QAbstractSocket::UnknownSocketError;
    secondErrorString.clear();
    if (host.isEmpty())
        return;
    if (!second) {
        second = new SecondAddress(this);
        connect(second, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
            retryAfterAcceptError(second);
        });
    }
    if (!second->listen(QHostAddress(host), serverPort())) {
        secondError = second->serverError();
        secondErrorString = second->errorString();
        return;
    }
    raiseBacklog(second);
    qDebug("HttpListener: Listening on %s port %i too", qPrintable(host), int(serverPort()));
}

void HttpListener::close()
{
    if (second)
        second->close();
    QTcpServer::close();
    qDebug("HttpListener: closed");
    // The refusers use the pool's TLS configuration.
    busyReplies.reset();
    strangerReplies.reset();
    delete pool;
    pool = nullptr;
}

void HttpListener::incomingConnection(qintptr socketDescriptor)
{
    // Before any handler is taken: another user's program must not hold the owner's.
    uid_t other = uid_t(-1);
    if (velk::platform::connectionIsOwnUsers(int(socketDescriptor), &other)) {
        serveOwn(socketDescriptor);
        return;
    }
    if (records.otherUsers.admit()) {
        if (other == uid_t(-1))
            qWarning("HttpListener: refused a connection whose program's user cannot be found");
        else
            qWarning("HttpListener: refused a connection of user %u: this service serves only user %u",
                     unsigned(other), unsigned(::getuid()));
    }
    if (strangerReplies && strangerReplies->take(socketDescriptor))
        return;
    if (records.overBudget.admit())
        qWarning("HttpListener: closed a refused connection unanswered: %i refusals under way", STRANGER_BUDGET);
    ::close(int(socketDescriptor));
}

void HttpListener::serveOwn(qintptr socketDescriptor)
{
    HttpConnectionHandler *handler = pool ? pool->getConnectionHandler() : nullptr;
    if (handler) {
        QMetaObject::invokeMethod(handler, "handleConnection", Qt::QueuedConnection,
                                  Q_ARG(tSocketDescriptor, tSocketDescriptor(socketDescriptor)));
        return;
    }
    if (records.poolFull.admit())
        qWarning("HttpListener: Too many incoming connections");
    if (busyReplies && busyReplies->take(socketDescriptor))
        return;
    if (records.overBudget.admit())
        qWarning("HttpListener: closed a connection unanswered: every handler busy and %i refusals under way",
                 BUSY_BUDGET);
    ::close(int(socketDescriptor));
}

} // namespace ostrelle
