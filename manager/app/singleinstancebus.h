#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// The named local socket through which a second start hands its command to the running
// (primary) instance: one UTF-8 JSON message per connection, ended by the sender's close.
class SingleInstanceBus : public QObject {
    Q_OBJECT
public:
    // A message larger than this is dropped; a connection silent for IdleTimeoutMs is closed.
    static constexpr int MaxMessageBytes = 64 * 1024;
    static constexpr int IdleTimeoutMs = 2000;

    explicit SingleInstanceBus(const QString &serverName, QObject *parent = nullptr);
    ~SingleInstanceBus() override;

    // True when the bus listens. When it does not, livePrimaryFound() tells a running primary
    // holding the name apart from other failures.
    bool startServer();
    bool livePrimaryFound() const { return primaryHoldsName; }

    // One-shot client: true when a listening server took the connection within timeoutMs.
    static bool send(const QString &serverName, const QString &message, int timeoutMs);

    // Where the socket of a bus name lives: the user's private runtime folder; empty without one
    // (then the bus neither listens nor sends).
    static QString socketPath(const QString &serverName);

signals:
    void messageReceived(QString message);

private:
    // What one connection has brought so far.
    struct IncomingMessage {
        QByteArray bytes;
        bool dropped = false;
        bool finished = false;
    };

    bool listen();
    void acceptConnections();
    static void readConnection(QLocalSocket *socket, IncomingMessage &message);
    void finishConnection(QLocalSocket *socket, IncomingMessage &message);

    QString serverName;
    QLocalServer *server = nullptr;
    bool primaryHoldsName = false;
};
