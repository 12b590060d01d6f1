#include "httprefuser.h"

#include <QSocketNotifier>
#include <QSslSocket>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>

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
        connect(socket, &QTcpSocket::disconnected, this, &Refusal::disconnected);
    }
    ~Refusal() override
    {
        if (kept >= 0)
            ::close(kept);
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

    // Once the reply is out, TLS is ended as TLS ends (close_notify: a strict client otherwise
    // takes the reply for cut short), then the write side is shut and what the client still
    // sends is dropped. The toolkit closes its descriptor as it ends TLS: a duplicate keeps the
    // connection for that linger, so that the client's late bytes meet no reset.
    void shutWhenSent()
    {
        if (phase != Phase::Sending || unsent() > 0)
            return;
        phase = Phase::Lingering;
        kept = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
        if (kept < 0) {
            finish();
            return;
        }
        if (auto *ssl = qobject_cast<QSslSocket *>(socket))
            ssl->disconnectFromHost(); // lingers once its close_notify is written (disconnected)
        else
            linger();
    }

    void disconnected()
    {
        if (phase == Phase::Lingering && !notifier)
            linger();
        else
            finish();
    }

    void linger()
    {
        socket->abort();
        ::shutdown(kept, SHUT_WR);
        notifier = new QSocketNotifier(kept, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &Refusal::dropKept);
    }

    void dropKept()
    {
        char buffer[16 * 1024];
        const ssize_t size = ::read(kept, buffer, sizeof buffer);
        if (size < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        dropped += size > 0 ? size : 0;
        if (size <= 0 || dropped > LINGER_BYTES)
            finish();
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
        if (notifier)
            notifier->setEnabled(false);
        socket->abort();
        deleteLater();
        ended();
    }

    const QByteArray reply;
    ConnectionRecords *const records;
    const std::function<void()> ended;
    QTcpSocket *socket = nullptr;
    QTimer timer;
    QSocketNotifier *notifier = nullptr;
    int kept = -1; // the connection during the linger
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
