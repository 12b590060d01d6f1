#include "velktruststorerunner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "velk-platform-child.h"

namespace protocol = velk::localtls::storeprotocol;
using Clock = std::chrono::steady_clock;

namespace {

QMutex programMutex;
QString programOverride;

// The store program with a socket for its standard input and output. Ended and reaped when this goes.
class StoreProgram {
public:
    StoreProgram() = default;
    ~StoreProgram() { end(); }
    StoreProgram(const StoreProgram &) = delete;
    StoreProgram &operator=(const StoreProgram &) = delete;

    bool start(const QString &program, QString *error)
    {
        // Its standard input and output are the socket. It starts with no signal held and each in
        // its default action, whatever the service holds or ignores at that moment: SIGTERM ends it.
        const velk::platform::ChildStart started = velk::platform::startChild(
            {QFile::encodeName(program).toStdString()}, {STDIN_FILENO, STDOUT_FILENO}, false);
        if (started.pid <= 0) {
            *error = QStringLiteral("the store program %1 could not start: %2").arg(program, qt_error_string(started.error));
            return false;
        }
        if (started.pidfd >= 0)
            ::close(started.pidfd);
        pid_ = started.pid;
        socket_ = started.channel;
        return true;
    }

    int socket() const { return socket_; }

    // Waits for its end at most the grace time; true once reaped.
    bool reap(int graceMs)
    {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(graceMs);
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                pid_ = 0;
                break;
            }
            if (Clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void end()
    {
        if (socket_ >= 0) {
            ::close(socket_);
            socket_ = -1;
        }
        if (pid_ <= 0)
            return;
        // Its input closed, a program between stores ends by itself.
        if (reap(0))
            return;
        ::kill(pid_, SIGTERM);
        if (reap(TrustStoreRunner::END_GRACE_MS))
            return;
        ::kill(pid_, SIGKILL);
        if (!reap(TrustStoreRunner::END_GRACE_MS))
            qWarning().noquote() << "[TrustStoreRunner] the store program" << pid_
                                 << "did not end after SIGKILL (a file system that does not answer); it is left";
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int socket_ = -1;
};

} // namespace

TrustStoreRunner::TrustStoreRunner(int storeBoundMs)
    : storeBoundMs_(storeBoundMs), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

TrustStoreRunner::~TrustStoreRunner()
{
    if (stopFd_ >= 0)
        ::close(stopFd_);
}

QString TrustStoreRunner::program()
{
    {
        const QMutexLocker lock(&programMutex);
        if (!programOverride.isEmpty())
            return programOverride;
    }
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tolvane-trust-stores"));
}

void TrustStoreRunner::setProgram(const QString &path)
{
    const QMutexLocker lock(&programMutex);
    programOverride = path;
}

void TrustStoreRunner::stop()
{
    const quint64 one = 1;
    if (stopFd_ >= 0)
        (void)!::write(stopFd_, &one, sizeof one);
}

int TrustStoreRunner::boundFor(const QString &folder) const
{
#ifdef TOLVANE_TEST_SEAMS
    // A test's short bound is for the store it holds; the others keep the program's own, so a
    // store slowed by a loaded machine is not taken for the held one.
    QString held = qEnvironmentVariable("TOLVANE_TEST_HOLD_STORE");
    if (held.isEmpty())
        held = qEnvironmentVariable("TOLVANE_TEST_HOLD_STORE_LOOK");
    if (!held.isEmpty() && folder != held)
        return qMax(storeBoundMs_, int(STORE_BOUND_MS));
#else
    Q_UNUSED(folder)
#endif
    return storeBoundMs_;
}

QVector<TrustStoreOutcome> TrustStoreRunner::run(const QByteArray &rootDer, const QString &commonName,
                                                 const QVector<TrustStoreJob> &jobs)
{
    QVector<TrustStoreOutcome> outcomes(jobs.size());
    for (int i = 0; i < jobs.size(); ++i)
        outcomes[i].folder = jobs[i].folder;
    const auto reading = [this](const QString &folder) {
        if (reading_)
            reading_(folder);
    };
    bool stopped = false;
    int next = 0;
    while (next < jobs.size() && !stopped) {
        StoreProgram child;
        QString error;
        if (!child.start(program(), &error)) {
            qWarning().noquote() << "[TrustStoreRunner]" << error;
            for (int i = next; i < jobs.size(); ++i) {
                outcomes[i].left = true;
                outcomes[i].error = error;
            }
            break;
        }
        // Only the hello until the program's own agrees; then the stores.
        QByteArray input = protocol::helloLine();
        QByteArray stores = "root " + protocol::hex(rootDer) + "\nname " + protocol::hex(commonName) + '\n';
        for (int i = next; i < jobs.size(); ++i)
            stores += protocol::storeLine(jobs[i].kind, jobs[i].folder);
        bool helloHeard = false;
        QString otherVersion; // the record of a program that speaks another version
        const int base = next;
        int sent = 0;
        QByteArray received;
        QString fault; // the program ended or said what is no line of the protocol
        bool timedOut = false;
        // The bound of the store being served (the program's start counts as the first one's).
        const auto boundOf = [&](int index) { return std::chrono::milliseconds(boundFor(jobs[index].folder)); };
        Clock::time_point deadline = Clock::now() + boundOf(next);
        // A store the program was given and has not done yet.
        const auto storeAt = [&](int said, int *index) {
            *index = base + said;
            return said >= 0 && *index >= next && *index < jobs.size();
        };
        while (fault.isEmpty() && !timedOut && !stopped) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                timedOut = true;
                break;
            }
            pollfd watched[2] = {{child.socket(), short(POLLIN | (sent < input.size() ? POLLOUT : 0)), 0},
                                 {stopFd_, POLLIN, 0}};
            if (::poll(watched, 2, int(qMin<qint64>(left, 1000))) < 0) {
                if (errno == EINTR)
                    continue;
                fault = QStringLiteral("poll: %1").arg(qt_error_string(errno));
                break;
            }
            if (watched[1].revents & POLLIN) {
                stopped = true;
                break;
            }
            if ((watched[0].revents & POLLOUT) && sent < input.size()) {
                const ssize_t wrote = ::send(child.socket(), input.constData() + sent, size_t(input.size() - sent),
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                if (wrote > 0)
                    sent += int(wrote);
                // The last store named: the program ends once it has served it.
                if (helloHeard && sent == input.size())
                    ::shutdown(child.socket(), SHUT_WR);
            }
            if (!(watched[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[16384];
            const ssize_t got = ::recv(child.socket(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got <= 0) {
                fault = QStringLiteral("the store program ended");
                break;
            }
            received.append(chunk, int(got));
            int newline;
            while (fault.isEmpty() && (newline = received.indexOf('\n')) >= 0) {
                const QByteArray line = received.left(newline);
                received.remove(0, newline + 1);
                // The program's hello comes first: the stores are sent only to a program of this
                // version.
                if (!helloHeard) {
                    const QList<QByteArray> words = line.split(' ');
                    if (protocol::helloVersion(words) == protocol::PROTOCOL_VERSION) {
                        helloHeard = true;
                        input += stores;
                    } else {
                        otherVersion = QStringLiteral("the store program %1 speaks %2, this service protocol version "
                                                      "%3: it is ended")
                                           .arg(program(), protocol::heardVersion(words))
                                           .arg(protocol::PROTOCOL_VERSION);
                        fault = otherVersion;
                    }
                    continue;
                }
                const std::optional<protocol::ProgramLine> said = protocol::parseProgramLine(line);
                int index = -1;
                if (!said || !storeAt(said->index, &index)) {
                    fault = QStringLiteral("the store program said what it may not say");
                } else if (said->kind == protocol::ProgramLine::Kind::Read) {
                    qInfo().noquote() << "[NssTrustStore][READ]" << QStringLiteral("sql:") + jobs[index].folder;
                    reading(jobs[index].folder);
                    deadline = Clock::now() + boundOf(index);
                } else if (said->kind == protocol::ProgramLine::Kind::Write) {
                    qInfo().noquote() << "[NssTrustStore][WRITE]" << QString::fromLatin1(said->written)
                                      << QStringLiteral("sql:") + jobs[index].folder;
                } else {
                    const protocol::StoreDone *done = &said->done;
                    TrustStoreOutcome &outcome = outcomes[index];
                    outcome.ok = done->ok;
                    outcome.alreadyTrusted = done->alreadyTrusted;
                    outcome.step = done->step;
                    outcome.deleteAttempts = done->deleteAttempts;
                    outcome.deletedSha1Hashes = done->deletedSha1Hashes;
                    outcome.state = done->state;
                    outcome.error = done->error;
                    next = index + 1;
                    deadline = Clock::now() + (next < jobs.size() ? boundOf(next) : std::chrono::milliseconds(storeBoundMs_));
                }
            }
            if (received.size() > protocol::MAX_LINE)
                fault = QStringLiteral("the store program said what it may not say");
        }
        child.end();
        if (stopped || next >= jobs.size())
            break;
        // A new program would be the same file: every store left is left alike.
        if (!otherVersion.isEmpty()) {
            qWarning().noquote() << "[TrustStoreRunner]" << otherVersion;
            for (int i = next; i < jobs.size(); ++i) {
                outcomes[i].left = true;
                outcomes[i].error = otherVersion;
            }
            break;
        }
        // The store being served when it went wrong is left; a new program goes on with the rest.
        outcomes[next].left = true;
        outcomes[next].error = timedOut ? QStringLiteral("not done within %1 s: %2, tried again later")
                                              .arg(boundFor(jobs[next].folder) / 1000.0)
                                              .arg(jobs[next].folder)
                                        : QStringLiteral("%1 while it served %2").arg(fault, jobs[next].folder);
        qWarning().noquote() << "[TrustStoreRunner]" << outcomes[next].error;
        ++next;
    }
    if (stopped) {
        for (int i = next; i < jobs.size(); ++i) {
            outcomes[i].left = true;
            outcomes[i].error = QStringLiteral("not done: the service ended first");
        }
    }
    reading(QString());
    return outcomes;
}
