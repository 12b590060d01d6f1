#pragma once

#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QThread>

#include <atomic>

#include "httprecordbound.h"

namespace ostrelle {

// Answers connections that no handler of the pool is to take with one fixed reply, on a thread of
// its own and at most `budget` at once: over TLS after a handshake bounded in time when TLS is
// configured (nothing but TLS is ever written on a TLS port), in plain text otherwise. The close
// lingers: the write side is shut and what the client still sends is read and dropped for a
// moment, so that the reply arrives instead of a reset.
class HttpRefuser {
    Q_DISABLE_COPY(HttpRefuser)
public:
    HttpRefuser(const QByteArray &reply, int budget, const QSslConfiguration *sslConfiguration,
                ConnectionRecords *records);
    ~HttpRefuser();

    // Takes the accepted connection over when the budget allows; when not, it stays the caller's.
    // Called on the listener's thread.
    bool take(qintptr socketDescriptor);

private:
    void answer(qintptr socketDescriptor);

    const QByteArray reply;
    const int budget;
    const QSslConfiguration *const sslConfiguration;
    ConnectionRecords *const records;
    std::atomic<int> underWay{0};
    QThread thread;
    // Lives on the thread; every connection's objects are its children.
    QObject *home;
};

} // namespace ostrelle
