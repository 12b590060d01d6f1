#include "singleinstancebus.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifdef TOLVANE_TEST_SEAMS
#include <QThread>
#endif

#include <easylogging++.h>

#include "velk-log-values.h"
#include "velk-platform-process.h"
#include "velk-platform-settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a start waits for another start's turn at the name.
constexpr int NameLockTimeoutMs = 5000;
constexpr int ListenBacklog = 16;
constexpr size_t ReadChunk = 4096;

#define BUS_LOG(LEVEL) LOG(LEVEL) << "SingleInstanceBus "

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd;
};

bool addressOf(const QByteArray &path, sockaddr_un *address)
{
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.isEmpty() || size_t(path.size()) >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.constData(), size_t(path.size()));
    return true;
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Notes the time its scope ends at.
class EndStamp {
public:
    explicit EndStamp(Clock::time_point *ended) : ended(ended) {}
    ~EndStamp() { *ended = Clock::now(); }
    EndStamp(const EndStamp &) = delete;
    EndStamp &operator=(const EndStamp &) = delete;

private:
    Clock::time_point *ended;
};

// Waits for the events on the descriptor until the deadline, each poll counted in *waits; false on
// time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline, int *waits)
{
    for (;;) {
        ++*waits;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

SingleInstanceBus::Delivery handOver(int fd, const QByteArray &bytes, Clock::time_point deadline, int *waits)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + written, size_t(bytes.size() - written), MSG_NOSIGNAL);
        if (n > 0) {
            written += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline, waits))
                return SingleInstanceBus::Delivery::NotAnswered;
        } else {
            return SingleInstanceBus::Delivery::Failed;
        }
    }
    // The primary sees the end of the message; its close is the only receipt.
    if (::shutdown(fd, SHUT_WR) != 0)
        return SingleInstanceBus::Delivery::Failed;
    for (;;) {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 0)
            return SingleInstanceBus::Delivery::Taken;
        if (n > 0 || errno == EINTR)
            continue;
        if (errno != EAGAIN || !waitFor(fd, POLLIN, deadline, waits))
            return SingleInstanceBus::Delivery::NotAnswered;
    }
}

// The message's text: decoding stops at the first NUL byte.
QString messageText(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

// A start's turn at the bus's name: an advisory lock on "<socket>.lock", which exists while a start
// holds it and names that start's process. The file is opened without following a link or blocking
// on a FIFO; one a start that died left is unheld, and taken over. What is not a start's (anything
// but a regular file, or a file the lock files' rule finds no writer's) is never waited for.
class NameTurn {
public:
    enum Result { Taken, Busy, NotAStarts };

    explicit NameTurn(QByteArray path) : path(std::move(path)) {}
    ~NameTurn()
    {
        // Removed while still held, so that a start waiting on this file finds its name gone and
        // takes the turn at a new one.
        struct stat named {}, held {};
        if (file.get() >= 0 && ::fstat(file.get(), &held) == 0 && ::lstat(path.constData(), &named) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlink(path.constData());
    }
    NameTurn(const NameTurn &) = delete;
    NameTurn &operator=(const NameTurn &) = delete;

    // Waits for the turn until the time is over; *why says what the file is when NotAStarts.
    Result take(int timeoutMs, QString *why, SingleInstanceBus::WaitRecord *record)
    {
        *record = {Clock::now(), std::chrono::milliseconds(timeoutMs), {}, 0};
        const EndStamp stamp(&record->ended);
        const auto deadline = record->armed + record->bound;
        for (;;) {
            Descriptor candidate(::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
            struct stat info {};
            if (candidate.get() < 0 || ::fstat(candidate.get(), &info) != 0) {
                *why = errno == ELOOP ? QStringLiteral("a symbolic link") : QString::fromLocal8Bit(std::strerror(errno));
                return NotAStarts;
            }
            if (!S_ISREG(info.st_mode)) {
                *why = QStringLiteral("not a regular file");
                return NotAStarts;
            }
            if (::flock(candidate.get(), LOCK_EX | LOCK_NB) == 0) {
                // The start that held it may have removed it meanwhile: the turn is at the name.
                struct stat named {};
                if (::lstat(path.constData(), &named) != 0 || named.st_dev != info.st_dev || named.st_ino != info.st_ino)
                    continue;
                const velk::platform::LockFileState state = velk::platform::readLockFile(path);
                if (state.kind == velk::platform::LockFileState::Stale) {
                    *why = state.why;
                    return NotAStarts;
                }
                // Named as the lock files' rule reads it, so that the file stays a start's.
                const QByteArray owner = QByteArray::number(qint64(::getpid())) + "\ntolvane-management\n";
                if (::ftruncate(candidate.get(), 0) != 0 ||
                    ::pwrite(candidate.get(), owner.constData(), size_t(owner.size()), 0) != owner.size()) {
                    *why = QString::fromLocal8Bit(std::strerror(errno));
                    return NotAStarts;
                }
                file = std::move(candidate);
                return Taken;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                *why = QString::fromLocal8Bit(std::strerror(errno));
                return NotAStarts;
            }
            if (Clock::now() >= deadline)
                return Busy;
            ++record->waits;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    const QByteArray path;
    Descriptor file;
};

#ifdef TOLVANE_TEST_SEAMS
// Test builds only: a start that holds the name's turn waits, before it listens, while the file
// that TOLVANE_TEST_BUS_HOLD names exists (it makes the file first), so a test can start another
// copy in that moment.
void holdBeforeListening()
{
    const QString hold = qEnvironmentVariable("TOLVANE_TEST_BUS_HOLD");
    if (hold.isEmpty())
        return;
    QFile marker(hold);
    if (!marker.open(QIODevice::WriteOnly))
        return;
    marker.close();
    for (int waited = 0; QFile::exists(hold) && waited < 30000; waited += 20)
        QThread::msleep(20);
}
#endif

} // namespace

SingleInstanceBus::SingleInstanceBus(const QString &serverName, QObject *parent)
    : QObject(parent), serverName(serverName)
{
}

SingleInstanceBus::~SingleInstanceBus()
{
    if (server.joinable()) {
        const char stop = 1;
        while (::write(wakeFds[1], &stop, 1) < 0 && errno == EINTR) {
        }
        server.join();
    }
    for (int &fd : wakeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (listenFd >= 0) {
        ::close(listenFd);
        // Only the socket this bus made: a later primary may have put its own there.
        struct stat info {};
        if (::lstat(boundPath.constData(), &info) == 0 && info.st_dev == boundDevice && info.st_ino == boundInode)
            ::unlink(boundPath.constData());
    }
}

QString SingleInstanceBus::socketPath(const QString &serverName)
{
    // A bare name would put the socket in the shared temp folder, where another user may hold it.
    const QString folder = velk::platform::userRuntimeFolder();
    return folder.isEmpty() ? QString() : QDir(folder).filePath(serverName);
}

SingleInstanceBus::Delivery SingleInstanceBus::send(const QString &serverName, const QString &message, int timeoutMs,
                                                    WaitRecord *record)
{
    WaitRecord unasked;
    WaitRecord &times = record ? *record : unasked;
    times = {Clock::now(), std::chrono::milliseconds(timeoutMs), {}, 0};
    const EndStamp stamp(&times.ended);
    const auto deadline = times.armed + times.bound;
    const QByteArray path = QFile::encodeName(socketPath(serverName));
    const QByteArray bytes = message.toUtf8();
    sockaddr_un address;
    if (!addressOf(path, &address) || bytes.size() > MaxMessageBytes)
        return Delivery::Failed;
    // A link or any other file at the path is not followed.
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        return errno == ENOENT ? Delivery::NoListener : Delivery::Failed;
    if (!S_ISSOCK(info.st_mode))
        return Delivery::NotASocket;

    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0)
        return Delivery::Failed;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        switch (errno) {
        case ECONNREFUSED:
            return Delivery::Stale;
        case ENOENT:
            return Delivery::NoListener;
        case EAGAIN: // a listener whose queue is full: it does not take connections
            return Delivery::NotAnswered;
        default:
            return Delivery::Failed;
        }
    }
    return handOver(socket.get(), bytes, deadline, &times.waits);
}

SingleInstanceBus::Role SingleInstanceBus::refuse(const QString &why)
{
    refusalText = why;
    return Role::Refused;
}

SingleInstanceBus::Role SingleInstanceBus::start(const QString &message)
{
    const QString path = socketPath(serverName);
    if (path.isEmpty()) {
        BUS_LOG(WARNING) << "No private runtime folder for the IPC socket. Not listening.";
        return Role::WithoutBus;
    }
    sockaddr_un address;
    if (!addressOf(QFile::encodeName(path), &address))
        return refuse(QStringLiteral("The bus socket's path is too long for a local socket: %1").arg(path));

    // Starts at the same moment take turns: one looks at the name and listens while the other
    // waits, then finds it listening. A lock left by an ended process is taken over.
    NameTurn turn(QFile::encodeName(path) + ".lock");
    QString inTheWay;
    const NameTurn::Result taken = turn.take(NameLockTimeoutMs, &inTheWay, &turnTimes);
    if (taken != NameTurn::Taken) {
        // Never listen without the turn; a running primary may still take the message.
        if (send(serverName, message, HandOverTimeoutMs, &handOverTimes) == Delivery::Taken)
            return Role::HandedOver;
        return refuse(taken == NameTurn::Busy
                          ? QStringLiteral("Another start holds the bus's turn at %1.lock and did not finish within "
                                           "%2 s. If no Tolvane start is running, %1.lock is not a start's and can "
                                           "be removed")
                                .arg(path)
                                .arg(NameLockTimeoutMs / 1000)
                          : QStringLiteral("Cannot take the bus's turn at %1.lock (%2). If no Tolvane start is "
                                           "running, %1.lock is not a start's and can be removed")
                                .arg(path, inTheWay));
    }
#ifdef TOLVANE_TEST_SEAMS
    holdBeforeListening();
#endif

    switch (send(serverName, message, HandOverTimeoutMs, &handOverTimes)) {
    case Delivery::Taken:
        return Role::HandedOver;
    case Delivery::NotAnswered:
        return refuse(QStringLiteral("The running instance at %1 did not take the message within %2 s")
                          .arg(path)
                          .arg(HandOverTimeoutMs / 1000));
    case Delivery::NotASocket:
        return refuse(QStringLiteral("%1 is in the way of the bus socket and is not a socket: it must be removed").arg(path));
    case Delivery::Failed:
        return refuse(QStringLiteral("Cannot reach the bus socket at %1").arg(path));
    case Delivery::Stale:
        // Nobody listens: a socket left by an instance that ended without removing it.
        BUS_LOG(WARNING) << "Removing the stale socket " << path.toStdString();
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
            return refuse(QStringLiteral("Cannot remove the stale bus socket %1 (%2): it must be removed")
                              .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        break;
    case Delivery::NoListener:
        break;
    }
    if (!listen(path))
        return Role::Refused;
    BUS_LOG(INFO) << "IPC server started (primary): " << serverName.toStdString();
    return Role::Primary;
}

bool SingleInstanceBus::listen(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address;
    addressOf(encoded, &address);
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    struct stat info {};
    if (socket.get() < 0 || ::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::lstat(encoded.constData(), &info) != 0) {
        refusalText = QStringLiteral("Cannot listen on %1 (%2): if nothing runs there, it must be removed")
                          .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    boundPath = encoded;
    boundDevice = info.st_dev;
    boundInode = info.st_ino;
    if (::listen(socket.get(), ListenBacklog) != 0 || ::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        refusalText = QStringLiteral("Cannot listen on %1 (%2)").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        ::unlink(encoded.constData());
        return false;
    }
    listenFd = socket.release();
    server = std::thread([this] { serve(); });
    return true;
}

void SingleInstanceBus::serve()
{
    struct Connection {
        Descriptor fd;
        QByteArray bytes;
        Clock::time_point lastActivity;
    };
    std::vector<Connection> connections;
    const auto idle = std::chrono::milliseconds(IdleTimeoutMs);
    for (;;) {
        std::vector<pollfd> entries;
        entries.push_back({wakeFds[0], POLLIN, 0});
        // At the limit, further senders wait in the queue (and give up after their own time).
        entries.push_back({connections.size() < size_t(MaxConnections) ? listenFd : -1, POLLIN, 0});
        int timeout = -1;
        for (const Connection &connection : connections) {
            entries.push_back({connection.fd.get(), POLLIN, 0});
            const int left = remainingMs(connection.lastActivity + idle);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        if (::poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR)
            return;
        if (entries[0].revents)
            return;

        std::vector<Connection> kept;
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection &connection = connections[i];
            bool finished = false;
            bool dropped = false;
            if (entries[i + 2].revents) {
                connection.lastActivity = Clock::now();
                for (;;) {
                    char chunk[ReadChunk];
                    const ssize_t n = ::recv(connection.fd.get(), chunk, sizeof chunk, 0);
                    if (n > 0) {
                        if (connection.bytes.size() + n > MaxMessageBytes) {
                            BUS_LOG(WARNING) << "IPC message over " << MaxMessageBytes << " bytes, dropped";
                            dropped = true;
                            break;
                        }
                        connection.bytes.append(chunk, int(n));
                        continue;
                    }
                    if (n == 0)
                        finished = true;
                    else if (errno == EINTR)
                        continue;
                    else if (errno != EAGAIN)
                        dropped = true;
                    break;
                }
            } else if (Clock::now() - connection.lastActivity >= idle) {
                BUS_LOG(WARNING) << "IPC connection idle, dropped";
                dropped = true;
            }
            if (finished) {
                // The whole message is read: the close tells the sender so.
                connection.fd.reset();
                deliver(connection.bytes);
            } else if (!dropped) {
                kept.push_back(std::move(connection));
            }
        }
        connections = std::move(kept);

        if (entries[1].revents) {
            Descriptor accepted(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (accepted.get() >= 0)
                connections.push_back({std::move(accepted), QByteArray(), Clock::now()});
        }
    }
}

void SingleInstanceBus::deliver(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    const QString text = messageText(bytes);
    BUS_LOG(INFO) << "Received IPC message: " << velk::logging::loggableText(text);
    // To the bus's own thread; dropped when the bus is gone.
    QMetaObject::invokeMethod(this, [this, text] { emit messageReceived(text); }, Qt::QueuedConnection);
}
