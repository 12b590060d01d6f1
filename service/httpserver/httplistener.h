#pragma once

#include <QSettings>
#include <QTcpServer>
#include <QTimer>

#include <memory>

#include "httpconnectionhandlerpool.h"
#include "httpglobal.h"
#include "httprecordbound.h"
#include "httprefuser.h"
#include "httprequesthandler.h"

namespace ostrelle {

// The server: listens on "host" and "port" from its construction on, and on "alsoHost" at the
// same port when set (a second loopback address, so that no other program takes it). Whose
// connection it is (sock_diag) is known before any handler is taken: the own user's go to the
// handler pool, and with none free are answered 503; those of other users, or of an owner that
// cannot be found, never take a handler: a refuser of their own answers them 403, a few at once,
// and beyond that they are closed at once. An accept error pauses accepting only for a moment.
class HttpListener : public QTcpServer {
    Q_OBJECT
    Q_DISABLE_COPY(HttpListener)
public:
    HttpListener(const QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent = nullptr);
    ~HttpListener() override;

    void listen();
    void close();

    // A connection another program accepted and handed over (the machine's dispatcher of the
    // port), taken as one accepted here: the owner check is made on it all the same. With the
    // setting "handedOnly", the listener binds nothing and serves only these.
    void takeHandedConnection(qintptr socketDescriptor) { incomingConnection(socketDescriptor); }

    // Why "alsoHost" could not be listened on (QAbstractSocket::UnknownSocketError when it is, or
    // none is set), and the system's words for it.
    QAbstractSocket::SocketError alsoHostError() const { return secondError; }
    QString alsoHostErrorString() const { return secondErrorString; }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

signals:
    void handleConnection(tSocketDescriptor socketDescriptor);

private:
    class SecondAddress;
    void listenOnSecondAddress();
    void serveOwn(qintptr socketDescriptor);
    void retryAfterAcceptError(QTcpServer *server);

    const QSettings *settings;
    HttpRequestHandler *requestHandler;
    HttpConnectionHandlerPool *pool = nullptr;
    ConnectionRecords records;
    QTimer heldBackReports;
    // Own connections answered 503, and other users' answered 403: neither takes the other's place.
    std::unique_ptr<HttpRefuser> busyReplies;
    std::unique_ptr<HttpRefuser> strangerReplies;
    SecondAddress *second = nullptr;
    QAbstractSocket::SocketError secondError = QAbstractSocket::UnknownSocketError;
    QString secondErrorString;
};

} // namespace ostrelle
