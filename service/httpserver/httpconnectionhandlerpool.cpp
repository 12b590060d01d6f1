#include "httpconnectionhandlerpool.h"

#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslEllipticCurve>
#include <QVector>
#include <QSslKey>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>

namespace ostrelle {

namespace {

// Descriptors kept free before another handler thread is made: its event loop, its connection's
// spool file and the listener's next accept need some. Without them the toolkit aborts the
// process when the thread cannot make its wake-up descriptor.
const long DESCRIPTOR_RESERVE = 64;

// TLS 1.2: forward secrecy and AEAD only (the key is RSA); TLS 1.3 keeps its own three suites,
// which the toolkit sets apart from this list.
const char *const TLS12_CIPHERS[] = {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
                                     "ECDHE-RSA-CHACHA20-POLY1305"};
// Key exchange groups, TLS 1.2 and 1.3 alike.
const char *const TLS_GROUPS[] = {"X25519", "prime256v1", "secp384r1"};

bool descriptorsToSpare()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    std::unique_ptr<DIR, int (*)(DIR *)> folder(::opendir("/proc/self/fd"), ::closedir);
    if (!folder)
        return false;
    long open = 0;
    while (const dirent *entry = ::readdir(folder.get())) {
        if (entry->d_name[0] != '.')
            ++open;
    }
    return long(limit.rlim_cur) - open >= DESCRIPTOR_RESERVE;
}

} // namespace

HttpConnectionHandlerPool::HttpConnectionHandlerPool(const QSettings *settings, HttpRequestHandler *requestHandler)
    : settings(settings), requestHandler(requestHandler)
{
    loadSslConfig();
    sinceCleanupTick.start();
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
    if (pool.count() < settings->value("maxThreads", 100).toInt() && descriptorsToSpare()) {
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
    const quint64 tick = ++cleanupTicks;
    const qint64 sinceLastTick = sinceCleanupTick.restart();
    QMutexLocker locker(&mutex);
    // All surplus at once: after a burst the threads come back within one interval.
    const int idle = int(std::count_if(pool.cbegin(), pool.cend(), [](const HttpConnectionHandler *handler) {
        return !handler->isBusy();
    }));
    int idleCounter = 0;
    for (auto it = pool.begin(); it != pool.end();) {
        HttpConnectionHandler *handler = *it;
        if (handler->isBusy() || ++idleCounter <= maxIdleHandlers) {
            ++it;
            continue;
        }
        delete handler;
        it = pool.erase(it);
        qDebug("HttpConnectionHandlerPool: Removed connection handler (%p) at clean-up %llu, %lld ms after the "
               "one before, %i idle at it, pool size is now %i",
               static_cast<void *>(handler), static_cast<unsigned long long>(tick),
               static_cast<long long>(sinceLastTick), idle, int(pool.size()));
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
        QList<QSslCipher> ciphers;
        for (const char *name : TLS12_CIPHERS)
            ciphers.append(QSslCipher(QLatin1String(name)));
        sslConfiguration->setCiphers(ciphers);
        // OpenSSL's default groups take finite-field ones up to ffdhe8192, whose key exchange
        // costs the listener thirty times a curve's: a client could keep a core busy at will.
        QVector<QSslEllipticCurve> groups;
        for (const char *name : TLS_GROUPS)
            groups.append(QSslEllipticCurve::fromShortName(QLatin1String(name)));
        sslConfiguration->setEllipticCurves(groups);
        return;
    }
    const QString keyFile = settings->value("sslKeyFile", "").toString();
    const QString certFile = settings->value("sslCertFile", "").toString();
    if (!keyFile.isEmpty() && !certFile.isEmpty())
        qWarning("HttpConnectionHandlerPool: SSL is not supported");
}

} // namespace ostrelle
