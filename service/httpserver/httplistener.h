#pragma once

#include <QSettings>
#include <QTcpServer>

#include "httpconnectionhandlerpool.h"
#include "httpglobal.h"
#include "httprequesthandler.h"

namespace ostrelle {

// The server: listens on "host" and "port" from its construction on and hands every accepted
// connection to a pooled handler; with none free it answers a fixed 503 and closes. An accept
// error pauses accepting only for a moment.
class HttpListener : public QTcpServer {
    Q_OBJECT
    Q_DISABLE_COPY(HttpListener)
public:
    HttpListener(const QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent = nullptr);
    ~HttpListener() override;

    void listen();
    void close();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

signals:
    void handleConnection(tSocketDescriptor socketDescriptor);

private:
    const QSettings *settings;
    HttpRequestHandler *requestHandler;
    HttpConnectionHandlerPool *pool = nullptr;
};

} // namespace ostrelle
