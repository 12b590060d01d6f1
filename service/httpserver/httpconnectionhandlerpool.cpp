#include "httpconnectionhandlerpool.h"

#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslKey>

namespace ostrelle {

HttpConnectionHandlerPool::HttpConnectionHandlerPool(const QSettings *settings, HttpRequestHandler *requestHandler)
    : settings(settings), requestHandler(requestHandler)
{
    loadSslConfig();
    cleanupTimer.start(settings->value("cleanupInterval", 1000).toInt());
    connect(&cleanupTimer, &QTimer::timeout, this, &HttpConnectionHandlerPool::cleanup);
}

HttpConnectionHandlerPool::~HttpConnectionHandlerPool()
{
    for (HttpConnectionHandler *handler : qAsConst(pool))
        delete handler;
    delete sslConfiguration;
    qDebug("HttpConnectionHandlerPool (%p): destroyed", static_cast<void *>(this));
}

HttpConnectionHandler *HttpConnectionHandlerPool::getConnectionHandler()
{
    QMutexLocker locker(&mutex);
    for (HttpConnectionHandler *handler : qAsConst(pool)) {
        if (!handler->isBusy()) {
            handler->setBusy();
            return handler;
        }
    }
    if (pool.count() < settings->value("maxThreads", 100).toInt()) {
        auto *handler = new HttpConnectionHandler(settings, requestHandler, sslConfiguration);
        handler->setBusy();
        pool.append(handler);
        return handler;
    }
    return nullptr;
}

void HttpConnectionHandlerPool::cleanup()
{
    const int maxIdleHandlers = settings->value("minThreads", 1).toInt();
    QMutexLocker locker(&mutex);
    int idleCounter = 0;
    for (HttpConnectionHandler *handler : qAsConst(pool)) {
        if (handler->isBusy())
            continue;
        if (++idleCounter > maxIdleHandlers) {
            delete handler;
            pool.removeOne(handler);
            qDebug("HttpConnectionHandlerPool: Removed connection handler (%p), pool size is now %i",
                   static_cast<void *>(handler), int(pool.size()));
            break;
        }
    }
}

void HttpConnectionHandlerPool::loadSslConfig()
{
    const QByteArray certificate = settings->value("certBA").toByteArray();
    const QByteArray key = settings->value("keyBA").toByteArray();
    const QByteArray intermediate = settings->value("intermCertificateBA").toByteArray();
    if (!certificate.isEmpty() && !key.isEmpty()) {
        sslConfiguration = new QSslConfiguration;
        sslConfiguration->setLocalCertificate(QSslCertificate(certificate, QSsl::Pem));
        sslConfiguration->setPrivateKey(QSslKey(key, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey));
        sslConfiguration->setCaCertificates({QSslCertificate(intermediate, QSsl::Pem)});
        sslConfiguration->setPeerVerifyMode(QSslSocket::VerifyNone);
        sslConfiguration->setProtocol(QSsl::TlsV1_2OrLater);
        return;
    }
    const QString keyFile = settings->value("sslKeyFile", "").toString();
    const QString certFile = settings->value("sslCertFile", "").toString();
    if (!keyFile.isEmpty() && !certFile.isEmpty())
        qWarning("HttpConnectionHandlerPool: SSL is not supported");
}

} // namespace ostrelle
