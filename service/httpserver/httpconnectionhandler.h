#pragma once

#include <QElapsedTimer>
#include <QSettings>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

#include "httpglobal.h"
#include "httprequest.h"
#include "httprequesthandler.h"

namespace ostrelle {

// Serves one connection at a time on a thread of its own: takes the socket over (starting TLS when
// configured), parses requests, hands each complete one to the request handler (a HEAD's answer
// goes without its body, a preflight's allows the header names it asks for), keeps the connection
// alive or closes it; a read timer closes a connection whose request is not fully received in
// time, counted from the take-over or the previous response. Reused after the connection ends.
// The listener hands it only connections of the service's own user.
class HttpConnectionHandler : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY(HttpConnectionHandler)
public:
    HttpConnectionHandler(const QSettings *settings, HttpRequestHandler *requestHandler,
                          const QSslConfiguration *sslConfiguration = nullptr);
    ~HttpConnectionHandler() override;

    bool isBusy() const { return busy; }
    void setBusy() { busy = true; }
    // Connections that every handler of the process has seen end and is idle after, so far.
    static quint64 connectionsEnded();

public slots:
    void handleConnection(const tSocketDescriptor socketDescriptor);

private slots:
    void readTimeout();
    void read();
    void disconnected();

private:
    void run() override;
    QTcpSocket *createSocket();
    void closeConnection();
    void readRequests();
    // Reads and drops what arrives after a 413, until the bound or the timer ends it.
    void discardIncoming();

    const QSettings *settings;
    // Read once: QSettings takes a lock on every read, shared by all handlers.
    const int readTimeoutMs;
    const HttpRequest::Limits requestLimits;
    QTcpSocket *socket;
    QTimer readTimer;
    // Started with the read timer for a request's time: the time-out's record says how late it came.
    QElapsedTimer requestTime;
    std::unique_ptr<HttpRequest> currentRequest;
    HttpRequestHandler *requestHandler;
    std::atomic<bool> busy{false};
    bool reading = false;
    // Set once the connection is being closed: nothing more is read, a second time-out aborts.
    bool closing = false;
    // Set after a 413 while the rest of the client's bytes are dropped.
    bool discarding = false;
    qint64 discarded = 0;
    const QSslConfiguration *sslConfiguration;
};

} // namespace ostrelle
