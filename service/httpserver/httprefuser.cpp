#include "httprefuser.h"

#include <QSslSocket>
#include <QTimer>

#include <functional>

#include <sys/socket.h>
#include <unistd.h>

namespace ostrelle {

namespace {

// A refused client has this long to finish its handshake: a client that sends nothing holds a
// place of the budget no longer.
const int HANDSHAKE_MS = 1500;
// After the reply, what the client still sends is dropped for this long and up to this much.
const int LINGER_MS = 1000;
const qint64 LINGER_BYTES = 64 * 1024;
const qint64 SOCKET_READ_BUFFER = 16 * 1024;

// One refused connection, from the take-over to the close.
class Refusal : public QObject {
public:
    Refusal(QObject *home, const QByteArray &reply, const QSslConfiguration *sslConfiguration,
            ConnectionRecords *records, std::function<void()> ended)
        : QObject(home), reply(reply), records(records), ended(std::move(ended))
    {
        if (sslConfiguration) {
            auto *ssl = new QSslSocket(this);
            ssl->setSslConfiguration(*sslConfiguration);
            // Queued: written from inside the handshake's own step, the reply would wait there
            // unseen while the write side is shut.
            connect(ssl, &QSslSocket::encrypted, this, &Refusal::send, Qt::QueuedConnection);
            connect(ssl, &QSslSocket::encryptedBytesWritten, this, &Refusal::shutWhenSent);
            socket = ssl;
        } else {
            socket = new QTcpSocket(this);
        }
        socket->setReadBufferSize(SOCKET_READ_BUFFER);
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, &Refusal::timedOut);
        connect(socket, &QTcpSocket::bytesWritten, this, &Refusal::shutWhenSent);
        connect(socket, &QTcpSocket::readyRead, this, &Refusal::drop);
        connect(socket, &QTcpSocket::disconnected, this, &Refusal::finish);
    }

    void start(qintptr socketDescriptor)
    {
        if (!socket->setSocketDescriptor(socketDescriptor)) {
            ::close(int(socketDescriptor));
            finish();
            return;
        }
        auto *ssl = qobject_cast<QSslSocket *>(socket);
        if (!ssl) {
            send();
            return;
        }
        timer.start(HANDSHAKE_MS);
        ssl->startServerEncryption();
    }

private:
    enum class Phase { Handshake, Sending, Lingering, Done };

    void send()
    {
        if (phase != Phase::Handshake)
            return;
        phase = Phase::Sending;
        timer.start(LINGER_MS);
        socket->write(reply);
        socket->flush();
        shutWhenSent();
    }

    qint64 unsent() const
    {
        qint64 waiting = socket->bytesToWrite();
        if (const auto *ssl = qobject_cast<const QSslSocket *>(socket))
            waiting += ssl->encryptedBytesToWrite();
        return waiting;
    }

    void shutWhenSent()
    {
        if (phase != Phase::Sending || unsent() > 0)
            return;
        phase = Phase::Lingering;
        ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    }

    void drop()
    {
        // Decrypted bytes, or plain ones; none of them is looked at.
        dropped += socket->readAll().size();
        if (dropped > LINGER_BYTES)
            finish();
    }

    void timedOut()
    {
        if (phase == Phase::Handshake && records->handshakes.admit())
            qDebug("HttpListener: a refused client did not finish its TLS handshake within %i ms", HANDSHAKE_MS);
        finish();
    }

    void finish()
    {
        if (phase == Phase::Done)
            return;
        phase = Phase::Done;
        timer.stop();
        socket->abort();
        deleteLater();
        ended();
    }

    const QByteArray reply;
    ConnectionRecords *const records;
    const std::function<void()> ended;
    QTcpSocket *socket = nullptr;
    QTimer timer;
    Phase phase = Phase::Handshake;
    qint64 dropped = 0;
};

} // namespace

HttpRefuser::HttpRefuser(const QByteArray &reply, int budget, const QSslConfiguration *sslConfiguration,
                         ConnectionRecords *records)
    : reply(reply), budget(budget), sslConfiguration(sslConfiguration), records(records), home(new QObject)
{
    home->moveToThread(&thread);
    thread.start();
}

HttpRefuser::~HttpRefuser()
{
    thread.quit();
    thread.wait();
    // Its thread has ended: the connections still open are closed with their objects.
    delete home;
}

bool HttpRefuser::take(qintptr socketDescriptor)
{
    if (underWay.fetch_add(1) >= budget) {
        --underWay;
        return false;
    }
    QMetaObject::invokeMethod(home, [this, socketDescriptor] { answer(socketDescriptor); }, Qt::QueuedConnection);
    return true;
}

void HttpRefuser::answer(qintptr socketDescriptor)
{
    auto *refusal = new Refusal(home, reply, sslConfiguration, records, [this] { --underWay; });
    refusal->start(socketDescriptor);
}

} // namespace ostrelle
