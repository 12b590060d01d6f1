#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSettings>
#include <QSslConfiguration>
#include <QTimer>

#include "httpconnectionhandler.h"
#include "httprequesthandler.h"

namespace ostrelle {

// The connection handlers: created on demand up to "maxThreads" while descriptors are to spare,
// an idle one reused first, the idle handlers beyond "minThreads" removed at every clean-up tick;
// and the one TLS configuration they all use.
class HttpConnectionHandlerPool : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(HttpConnectionHandlerPool)
public:
    HttpConnectionHandlerPool(const QSettings *settings, HttpRequestHandler *requestHandler);
    ~HttpConnectionHandlerPool() override;

    // A handler marked busy for a new connection, or null when none is free and no other can be made.
    HttpConnectionHandler *getConnectionHandler();
    // Null without TLS.
    const QSslConfiguration *sslConfig() const { return sslConfiguration; }

private slots:
    void cleanup();

private:
    void loadSslConfig();

    const QSettings *settings;
    HttpRequestHandler *requestHandler;
    QList<HttpConnectionHandler *> pool;
    QTimer cleanupTimer;
    // The clean-up ticks so far and the time since the last one (since the timer's start before
    // the first): a removal's record says which tick made it, how long after the one before, and
    // how many idle handlers that tick found.
    quint64 cleanupTicks = 0;
    QElapsedTimer sinceCleanupTick;
    QMutex mutex;
    QSslConfiguration *sslConfiguration = nullptr;
};

} // namespace ostrelle
