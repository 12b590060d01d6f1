#pragma once

#include <chrono>
#include <cstddef>

#include <QObject>
#include <QString>

#include <sys/types.h>
#include <thread>

// The named local socket through which a second start hands its command to the running
// (primary) instance: one UTF-8 JSON message per connection, ended by the sender's half-close.
// The primary closes the connection once it has read the whole message; only that close tells
// the sender its message was taken. The primary serves the socket on a thread of its own.
class SingleInstanceBus : public QObject {
    Q_OBJECT
public:
    // A message larger than this is dropped; a connection silent for IdleTimeoutMs is closed.
    static constexpr int MaxMessageBytes = 64 * 1024;
    // Keys a message may give in all (a command uses two); a message with more is ignored.
    static constexpr std::size_t MaxMessageKeys = 64;
    static constexpr int IdleTimeoutMs = 2000;
    // How long a sender waits, from its connection, for the primary's close.
    static constexpr int HandOverTimeoutMs = 2000;
    // Connections read at once; more wait in the listen queue.
    static constexpr int MaxConnections = 16;

    enum class Delivery {
        Taken,       // the primary read the whole message and closed the connection
        NoListener,  // nothing at the path
        Stale,       // a socket nobody listens on
        NotAnswered, // a listener took the connection but did not close it in time
        NotASocket,  // something else is at the path
        Failed,      // no private folder, a path too long, a message too large, a socket error
    };
    // How a wait of the bus went, by the steady clock: when its bound was armed, the bound, when it
    // ended, and how often it waited (polled or paused) on the way (tests).
    struct WaitRecord {
        std::chrono::steady_clock::time_point armed;
        std::chrono::milliseconds bound{0};
        std::chrono::steady_clock::time_point ended;
        int waits = 0;
    };
    // One hand-over, at most timeoutMs from the connection to the primary's close; *record, when
    // given, tells how it went.
    static Delivery send(const QString &serverName, const QString &message, int timeoutMs = HandOverTimeoutMs,
                         WaitRecord *record = nullptr);

    // What a start of the program is, once it has looked at the name.
    enum class Role {
        Primary,    // it listens: it is the running instance
        HandedOver, // a running instance took its message
        Refused,    // neither: it must end (refusal() says why)
        WithoutBus, // no private runtime folder at all: it runs without the bus
    };

    explicit SingleInstanceBus(const QString &serverName, QObject *parent = nullptr);
    ~SingleInstanceBus() override;

    // Takes the name's turn (starts at the same moment take turns), hands the message to a
    // running instance, else removes a stale socket and listens. Never removes anything at the
    // path that is not a socket.
    Role start(const QString &message);
    // Why the start was refused, for the log and the user.
    QString refusal() const { return refusalText; }
    // How the start's wait for the name's turn and its last hand-over went (tests).
    const WaitRecord &turnRecord() const { return turnTimes; }
    const WaitRecord &handOverRecord() const { return handOverTimes; }
    bool listening() const { return listenFd >= 0; }

    // Where the socket of a bus name lives: the user's private runtime folder; empty without one
    // (then the bus neither listens nor sends).
    static QString socketPath(const QString &serverName);

signals:
    void messageReceived(QString message);

private:
    Role refuse(const QString &why);
    // Binds and listens at the path; the serving thread starts at once.
    bool listen(const QString &path);
    void serve();
    void deliver(const QByteArray &bytes);

    QString serverName;
    QString refusalText;
    WaitRecord turnTimes;
    WaitRecord handOverTimes;
    int listenFd = -1;
    // The bound socket file, removed at the end only while it is still this one.
    QByteArray boundPath;
    dev_t boundDevice = 0;
    ino_t boundInode = 0;
    // Written to end the serving thread.
    int wakeFds[2] = {-1, -1};
    std::thread server;
};
