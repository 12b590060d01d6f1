#include "httpconnectionhandler.h"

#include <QSslSocket>

#include <algorithm>
#include <atomic>

#include <unistd.h>

#include "velk-thread-handoff.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace ostrelle {

namespace {

// Readable by any page, so that a page can tell "too large" from "no service".
const char REPLY_413[] = "HTTP/1.1 413 entity too large\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n"
                         "413 Entity too large\r\n";
// After a 413 what the client still sends is read and dropped for a while, so that a browser
// still sending its body reads the answer instead of a reset; bounded in time and bytes.
const int DISCARD_MS = 1000;
const qint64 DISCARD_BYTES = 16 * 1024 * 1024;
// A body above this size and the copies made of it while it was served are handed back to the
// system once freed, so that a burst of large requests does not leave the process at its peak.
const qlonglong LARGE_BODY = 1024 * 1024;
// What the socket takes from the system ahead of the reader. Unbounded, a large body arrives in
// a few reads of megabytes each, and each goes through buffers as large (the received bytes, the
// TLS input, the decrypted bytes), fresh memory every time; bounded, they stay small and are reused.
const qint64 SOCKET_READ_BUFFER = 64 * 1024;

std::atomic<quint64> endedConnections{0};

void releaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace

HttpConnectionHandler::HttpConnectionHandler(const QSettings *settings, HttpRequestHandler *requestHandler,
                                             const QSslConfiguration *sslConfiguration)
    : settings(settings),
      readTimeoutMs(settings->value("readTimeout", 10000).toInt()),
      requestLimits(HttpRequest::limitsFrom(settings)),
      requestHandler(requestHandler),
      sslConfiguration(sslConfiguration)
{
    socket = createSocket();
    moveToThread(this);
    socket->moveToThread(this);
    readTimer.moveToThread(this);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnectionHandler::read);
    connect(socket, &QTcpSocket::disconnected, this, &HttpConnectionHandler::disconnected);
    connect(&readTimer, &QTimer::timeout, this, &HttpConnectionHandler::readTimeout);
    readTimer.setSingleShot(true);
    start();
}

quint64 HttpConnectionHandler::connectionsEnded()
{
    return endedConnections.load();
}

HttpConnectionHandler::~HttpConnectionHandler()
{
    quit();
    // QThread::wait() joins the handler's thread through the toolkit's own futex.
    wait();
    velk::platform::takeOver(this);
}

QTcpSocket *HttpConnectionHandler::createSocket()
{
    QTcpSocket *created = nullptr;
    if (sslConfiguration) {
        auto *sslSocket = new QSslSocket;
        sslSocket->setSslConfiguration(*sslConfiguration);
        created = sslSocket;
    } else {
        created = new QTcpSocket;
    }
    created->setReadBufferSize(SOCKET_READ_BUFFER);
    return created;
}

void HttpConnectionHandler::run()
{
    try {
        exec();
    } catch (...) {
        qCritical("HttpConnectionHandler (%p): an uncaught exception occurred in the thread", static_cast<void *>(this));
    }
    socket->close();
    delete socket;
    socket = nullptr;
    readTimer.stop();
    // Removes the temporary files of a request still being read.
    currentRequest.reset();
    velk::platform::handOff(this);
}

void HttpConnectionHandler::handleConnection(const tSocketDescriptor socketDescriptor)
{
    busy = true;
    // Discards whatever the socket object still buffers from an earlier connection.
    socket->connectToHost(QString(), 0);
    socket->abort();

    if (!socket->setSocketDescriptor(socketDescriptor)) {
        qCritical("HttpConnectionHandler (%p): cannot initialize socket: %s", static_cast<void *>(this),
                  qPrintable(socket->errorString()));
        ::close(int(socketDescriptor));
        busy = false;
        return;
    }
    closing = false;
    discarding = false;
    readTimer.start(readTimeoutMs);
    requestTime.start();
    currentRequest.reset();
    if (sslConfiguration)
        static_cast<QSslSocket *>(socket)->startServerEncryption();
}

void HttpConnectionHandler::closeConnection()
{
    closing = true;
    socket->flush();
    socket->disconnectFromHost();
    // Not closed yet (output still draining to a client that does not read, or a TLS handshake
    // still running): the timer ends it (readTimeout).
    if (socket->state() != QAbstractSocket::UnconnectedState)
        readTimer.start(readTimeoutMs);
}

void HttpConnectionHandler::readTimeout()
{
    if (discarding) {
        discarding = false;
        closeConnection();
        return;
    }
    if (closing) {
        socket->abort();
        return;
    }
    qDebug("HttpConnectionHandler (%p): no whole request within %i ms (%lld ms since its time began), closing",
           static_cast<void *>(this), readTimeoutMs, static_cast<long long>(requestTime.elapsed()));
    currentRequest.reset();
    closeConnection();
}

void HttpConnectionHandler::disconnected()
{
    discarding = false;
    socket->close();
    readTimer.stop();
    currentRequest.reset();
    busy = false;
    ++endedConnections;
}

void HttpConnectionHandler::read()
{
    // A TLS socket may signal readyRead from inside a write or flush; the running call serves
    // those bytes in order once the current request is done.
    if (reading || closing)
        return;
    if (discarding) {
        discardIncoming();
        return;
    }
    reading = true;
    readRequests();
    reading = false;
}

void HttpConnectionHandler::discardIncoming()
{
    char buffer[65536];
    while (discarding && socket->bytesAvailable() > 0) {
        const qint64 count = socket->read(buffer, sizeof buffer);
        if (count <= 0)
            break;
        discarded += count;
        if (discarded > DISCARD_BYTES) {
            discarding = false;
            closeConnection();
        }
    }
}

void HttpConnectionHandler::readRequests()
{
    while (!closing && socket->bytesAvailable() && socket->state() == QAbstractSocket::ConnectedState) {
        if (!currentRequest)
            currentRequest = std::make_unique<HttpRequest>(requestLimits);
        while (socket->bytesAvailable() && currentRequest->getStatus() != HttpRequest::COMPLETE &&
               currentRequest->getStatus() != HttpRequest::ABORT) {
            // No restart of the read timer here: a request gets its time as a whole, so a body
            // sent a byte at a time cannot hold a handler for longer.
            currentRequest->readFromSocket(socket);
        }

        if (currentRequest->getStatus() == HttpRequest::ABORT) {
            currentRequest.reset();
            socket->write(REPLY_413, sizeof REPLY_413 - 1);
            socket->flush();
            discarding = true;
            discarded = 0;
            readTimer.start(DISCARD_MS);
            discardIncoming();
            return;
        }
        if (currentRequest->getStatus() != HttpRequest::COMPLETE)
            return;

        readTimer.stop();
        // The connection may end while the request is served; the request stays ours until then.
        std::unique_ptr<HttpRequest> request = std::move(currentRequest);
        HttpResponse response(socket, readTimeoutMs);
        bool closeAfter = request->getHeader("Connection").compare("close", Qt::CaseInsensitive) == 0;
        if (closeAfter) {
            response.setHeader("Connection", "close");
        } else if (request->getVersion().compare("HTTP/1.0", Qt::CaseInsensitive) == 0) {
            closeAfter = true;
            response.setHeader("Connection", "close");
        }

        // Methods are case-sensitive: only these spellings are HEAD and a preflight.
        if (request->getMethod() == "HEAD") {
            response.setHeadOnly();
        } else if (request->getMethod() == "OPTIONS") {
            QList<QByteArray> requested = request->getHeaders("Access-Control-Request-Headers");
            std::reverse(requested.begin(), requested.end()); // in the order they were sent
            response.allowRequestedHeaders(requested);
        }

        try {
            requestHandler->service(*request, response);
        } catch (...) {
            qCritical("HttpConnectionHandler (%p): An uncaught exception occurred in the request handler",
                      static_cast<void *>(this));
        }
        if (!response.hasSentLastPart())
            response.write(QByteArray(), true);
        if (request->getHeader("Content-Length").toLongLong() > LARGE_BODY) {
            request.reset();
            releaseFreedMemory();
        }

        if (!closeAfter) {
            const QMap<QByteArray, QByteArray> &headers = response.getHeaders();
            if (headers.value("Connection").compare("close", Qt::CaseInsensitive) == 0)
                closeAfter = true;
            else if (!headers.contains("Content-Length") &&
                     headers.value("Transfer-Encoding").compare("chunked", Qt::CaseInsensitive) != 0)
                closeAfter = true;
        }
        if (closeAfter || socket->state() != QAbstractSocket::ConnectedState) {
            closeConnection();
        } else {
            readTimer.start(readTimeoutMs);
            requestTime.start();
        }
    }
}

} // namespace ostrelle
