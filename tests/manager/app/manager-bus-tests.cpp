// The single-instance bus over real local sockets: hand-over, framing by the sender's close,
// the size cap and idle time-out, who may take the name and what is left alone at its path.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "application-environment.h"
#include "log-record-capture.h"
#include "test-support.h"
#include "singleinstancebus.h"

using tolvane::test::PatientMs;
using tolvane::test::waitFor;
using Delivery = SingleInstanceBus::Delivery;
using Role = SingleInstanceBus::Role;

const QString AnyMessage = QStringLiteral("{\"cmd\":\"show\",\"ts\":1}");

namespace {

// A duration in whole milliseconds, as a failure shows it.
long long ms(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// A client of our own, so the test controls how the bytes arrive.
class RawClient {
public:
    explicit RawClient(const QString &name)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(SingleInstanceBus::socketPath(name));
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(); }
    void write(const QByteArray &bytes) const { ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size()); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // True once the server has closed its side.
    bool closedByServer() const
    {
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }

    int fd = -1;
    bool connected = false;
};

// A socket file bound at the bus name's path, listening or not (a stale one), that the test
// serves itself, or not at all.
class RawServer {
public:
    RawServer(const QString &name, bool listening)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(SingleInstanceBus::socketPath(name));
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && (!listening || ::listen(fd, 4) == 0);
        if (!listening)
            close();
    }
    ~RawServer() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    int fd = -1;
    bool bound = false;
};

QStringList received(const QSignalSpy &spy)
{
    QStringList messages;
    for (const QList<QVariant> &arguments : spy)
        messages << arguments.at(0).toString();
    return messages;
}

// It fails at once, without a wait, within the time-out it was given: a short one, which a send
// that waited a time of its own overruns by more than three times as the send records it, and
// one past the patient bound, which a send that waited for it overruns however slow the machine.
TEST(ManagerBus, SendToANameNobodyListensOnFailsWithinTheTimeOut)
{
    for (const int timeoutMs : {500, 2 * PatientMs}) {
        SCOPED_TRACE(timeoutMs);
        QElapsedTimer timer;
        timer.start();
        SingleInstanceBus::WaitRecord record;
        EXPECT_EQ(SingleInstanceBus::send(QStringLiteral("bus-nobody"), QStringLiteral("{}"), timeoutMs, &record),
                  Delivery::NoListener);
        EXPECT_LT(timer.elapsed(), PatientMs);
        EXPECT_EQ(ms(record.bound), timeoutMs);
        EXPECT_EQ(record.waits, 0);
        EXPECT_LE(ms(record.ended - record.armed), 3 * timeoutMs);
    }
}

TEST(ManagerBus, APrimaryReceivesEachMessageWholeUpToTheFirstNul)
{
    SingleInstanceBus bus(QStringLiteral("bus-primary"));
    ASSERT_EQ(bus.start(AnyMessage), Role::Primary);
    QSignalSpy spy(&bus, &SingleInstanceBus::messageReceived);

    const QString plain = QStringLiteral("{\"cmd\":\"show\",\"ts\":1765540000000}");
    const QString turkish = QStringLiteral("{\"cmd\":\"open-screen\",\"screen\":\"Akıllı Kart\"}");
    std::thread sender([&] {
        EXPECT_EQ(SingleInstanceBus::send(QStringLiteral("bus-primary"), plain, PatientMs), Delivery::Taken);
        EXPECT_EQ(SingleInstanceBus::send(QStringLiteral("bus-primary"), turkish, PatientMs), Delivery::Taken);
        RawClient withNul(QStringLiteral("bus-primary"));
        withNul.write(QByteArray("{\"cmd\":\"show\"}\0trailing", 24));
    });
    const bool got = waitFor([&] { return spy.count() == 3; });
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(received(spy), (QStringList{plain, turkish, QStringLiteral("{\"cmd\":\"show\"}")}));
}

TEST(ManagerBus, AMessageInSeveralPiecesIsReadWhole)
{
    SingleInstanceBus bus(QStringLiteral("bus-pieces"));
    ASSERT_EQ(bus.start(AnyMessage), Role::Primary);
    QSignalSpy spy(&bus, &SingleInstanceBus::messageReceived);

    std::thread sender([] {
        RawClient client(QStringLiteral("bus-pieces"));
        ASSERT_TRUE(client.connected);
        client.write("{\"cmd\":\"open-screen\",");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.write("\"screen\":\"desktop-mode\"}");
    });
    const bool got = waitFor([&] { return spy.count() == 1; });
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(received(spy), QStringList{QStringLiteral("{\"cmd\":\"open-screen\",\"screen\":\"desktop-mode\"}")});
}

TEST(ManagerBus, AnOversizedMessageIsDroppedAndTheBusGoesOn)
{
    tolvane::test::LogRecordCapture log;
    SingleInstanceBus bus(QStringLiteral("bus-large"));
    ASSERT_EQ(bus.start(AnyMessage), Role::Primary);
    QSignalSpy spy(&bus, &SingleInstanceBus::messageReceived);

    std::thread sender([] {
        RawClient client(QStringLiteral("bus-large"));
        ASSERT_TRUE(client.connected);
        const QByteArray piece(16 * 1024, 'a');
        for (int i = 0; i < 5; ++i) {
            if (::send(client.fd, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL) < 0)
                break;
        }
    });
    sender.join();
    ASSERT_TRUE(waitFor([&] { return log.countContaining("bytes, dropped") == 1; }));

    std::thread next([] {
        EXPECT_EQ(SingleInstanceBus::send(QStringLiteral("bus-large"), QStringLiteral("{\"cmd\":\"show\"}"), PatientMs), Delivery::Taken);
    });
    const bool got = waitFor([&] { return spy.count() == 1; });
    next.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(received(spy), QStringList{QStringLiteral("{\"cmd\":\"show\"}")});
}

TEST(ManagerBus, ASilentPeerIsDroppedAfterTheIdleTime)
{
    SingleInstanceBus bus(QStringLiteral("bus-idle"));
    ASSERT_EQ(bus.start(AnyMessage), Role::Primary);
    QSignalSpy spy(&bus, &SingleInstanceBus::messageReceived);

    RawClient client(QStringLiteral("bus-idle"));
    ASSERT_TRUE(client.connected);
    // Started before the write: the bus's idle time runs from its read of it, never earlier,
    // however long this thread waits for the processor after the write.
    QElapsedTimer timer;
    timer.start();
    client.write("{\"cmd\":");
    ASSERT_TRUE(waitFor([&] { return client.closedByServer(); }, SingleInstanceBus::IdleTimeoutMs + 3000));
    EXPECT_GE(timer.elapsed(), SingleInstanceBus::IdleTimeoutMs - 100);
    waitFor([] { return false; }, 100);
    EXPECT_EQ(spy.count(), 0);
}

TEST(ManagerBus, AStaleNameIsRemovedAndTaken)
{
    const QString name = QStringLiteral("bus-stale");
    // A socket file left behind by an instance that ended without removing it.
    ASSERT_TRUE(RawServer(name, false).bound);
    ASSERT_TRUE(QFile::exists(SingleInstanceBus::socketPath(name)));
    tolvane::test::LogRecordCapture log;
    SingleInstanceBus bus(name);
    ASSERT_EQ(bus.start(AnyMessage), Role::Primary);
    EXPECT_TRUE(log.has("SingleInstanceBus Removing the stale socket " + SingleInstanceBus::socketPath(name).toStdString()))
        << log.dump();
    EXPECT_TRUE(log.has("SingleInstanceBus IPC server started (primary): bus-stale")) << log.dump();

    QSignalSpy spy(&bus, &SingleInstanceBus::messageReceived);
    std::thread sender([&] { EXPECT_EQ(SingleInstanceBus::send(name, QStringLiteral("{}"), PatientMs), Delivery::Taken); });
    const bool got = waitFor([&] { return spy.count() == 1; });
    sender.join();
    ASSERT_TRUE(got);
}

TEST(ManagerBus, ASecondBusNeverTakesALivePrimarysName)
{
    const QString name = QStringLiteral("bus-live");
    SingleInstanceBus primary(name);
    ASSERT_EQ(primary.start(AnyMessage), Role::Primary);
    QSignalSpy spy(&primary, &SingleInstanceBus::messageReceived);

    {
        // The primary's own thread answers: this one does not run the event loop meanwhile.
        SingleInstanceBus second(name);
        EXPECT_EQ(second.start(QStringLiteral("{\"cmd\":\"second\"}")), Role::HandedOver)
            << "the start would go on as a second manager";
        EXPECT_FALSE(second.listening());
    }
    // Nor does the second bus, on its way out, remove the primary's socket.

    std::thread sender([&] { EXPECT_EQ(SingleInstanceBus::send(name, QStringLiteral("{\"cmd\":\"show\"}"), PatientMs), Delivery::Taken); });
    const bool got = waitFor([&] { return spy.count() == 2; });
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(received(spy), (QStringList{QStringLiteral("{\"cmd\":\"second\"}"), QStringLiteral("{\"cmd\":\"show\"}")}));
}

TEST(ManagerBus, TheSocketLivesInThePrivateRuntimeFolder)
{
    const QString folder = tolvane::test::privateRuntimeFolder();
    EXPECT_EQ(SingleInstanceBus::socketPath(QStringLiteral("com.tolvane.desktop.bus")),
              folder + QStringLiteral("/com.tolvane.desktop.bus"));
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, 0) << "others may reach the folder";
}

TEST(ManagerBus, WithoutAPrivateFolderTheBusNeitherListensNorSends)
{
    // Someone holds the bare name in the shared temp folder.
    QLocalServer shared;
    QLocalServer::removeServer(QStringLiteral("bus-shared"));
    ASSERT_TRUE(shared.listen(QStringLiteral("bus-shared")));

    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("HOME", "/dev/null/home");
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_TRUE(SingleInstanceBus::socketPath(QStringLiteral("bus-shared")).isEmpty());
    EXPECT_EQ(SingleInstanceBus::send(QStringLiteral("bus-shared"), QStringLiteral("{}"), 500), Delivery::Failed);
    SingleInstanceBus bus(QStringLiteral("bus-shared-too"));
    EXPECT_EQ(bus.start(AnyMessage), Role::WithoutBus);
    EXPECT_FALSE(bus.listening());
    qputenv("HOME", savedHome);
    qputenv("XDG_RUNTIME_DIR", savedRuntime);

    EXPECT_FALSE(shared.hasPendingConnections());
    EXPECT_FALSE(QFile::exists(QDir::temp().filePath(QStringLiteral("bus-shared-too"))));
}

TEST(ManagerBus, OnlyThePrimarysCloseAfterTheWholeMessageCountsAsAHandOver)
{
    // Listeners that take the connection but never give the receipt: a frozen primary, or a
    // program that is not ours.
    enum class Peer { NeverAccepts, ReadsButNeverCloses };
    for (const Peer peer : {Peer::NeverAccepts, Peer::ReadsButNeverCloses}) {
        SCOPED_TRACE(int(peer));
        const QString name = QStringLiteral("bus-unanswered");
        RawServer listener(name, true);
        ASSERT_TRUE(listener.bound);
        QByteArray read;
        std::thread reader;
        int accepted = -1;
        if (peer == Peer::ReadsButNeverCloses) {
            reader = std::thread([&] {
                accepted = ::accept(listener.fd, nullptr, nullptr);
                char chunk[256];
                ssize_t n;
                while ((n = ::read(accepted, chunk, sizeof chunk)) > 0)
                    read.append(chunk, int(n));
            });
        }

        // Each wait ends at its own bound, as the bus recorded its arming and its end: the send's
        // argument, and a start's 2 s.
        const auto endedAtItsBound = [](const SingleInstanceBus::WaitRecord &record, int boundMs) {
            EXPECT_EQ(ms(record.bound), boundMs);
            EXPECT_GE(record.waits, 1) << "it did not wait for the receipt";
            EXPECT_LE(ms(record.ended - record.armed), 3 * boundMs) << "it waited past its bound";
        };
        const int timeoutMs = 500;
        QElapsedTimer timer;
        timer.start();
        SingleInstanceBus::WaitRecord record;
        EXPECT_EQ(SingleInstanceBus::send(name, AnyMessage, timeoutMs, &record), Delivery::NotAnswered);
        EXPECT_GE(timer.elapsed(), timeoutMs - 100) << "it did not wait for the receipt";
        EXPECT_LT(timer.elapsed(), PatientMs) << "it waited for ever";
        endedAtItsBound(record, timeoutMs);

        // A start refuses: it hands nothing over, and the name is in use by a live listener.
        SingleInstanceBus bus(name);
        timer.restart();
        EXPECT_EQ(bus.start(AnyMessage), Role::Refused);
        EXPECT_GE(timer.elapsed(), SingleInstanceBus::HandOverTimeoutMs - 100) << "it did not wait for the receipt";
        EXPECT_LT(timer.elapsed(), PatientMs) << "it waited for ever";
        EXPECT_EQ(SingleInstanceBus::HandOverTimeoutMs, 2000);
        endedAtItsBound(bus.handOverRecord(), SingleInstanceBus::HandOverTimeoutMs);
        EXPECT_EQ(bus.turnRecord().waits, 0) << "it waited for a turn nobody held";
        EXPECT_TRUE(bus.refusal().contains(SingleInstanceBus::socketPath(name))) << bus.refusal().toStdString();
        EXPECT_FALSE(bus.listening());
        EXPECT_TRUE(QFileInfo(SingleInstanceBus::socketPath(name)).exists()) << "the listener's socket was removed";

        if (reader.joinable()) {
            reader.join();
            // Each message was read to its end: the sender half-closed its side.
            EXPECT_EQ(read, AnyMessage.toUtf8());
            ::close(accepted);
        }
        // Each wait is for a connection of its own: the send's and the start's are all there were.
        int connections = accepted >= 0 ? 1 : 0;
        for (pollfd pending{listener.fd, POLLIN, 0}; ::poll(&pending, 1, 0) == 1; ++connections)
            ::close(::accept(listener.fd, nullptr, nullptr));
        EXPECT_EQ(connections, 2) << "more than one wait";
        listener.close();
        QFile::remove(SingleInstanceBus::socketPath(name));
    }
}

TEST(ManagerBus, OnlyAStaleSocketAtThePathIsRemoved)
{
    const QString name = QStringLiteral("bus-blocked");
    const QString path = SingleInstanceBus::socketPath(name);
    const QByteArray encoded = QFile::encodeName(path);
    const QString elsewhere = tolvane::test::privateRuntimeFolder() + QStringLiteral("/elsewhere");
    struct Case {
        const char *what;
        std::function<bool()> make;
    };
    const Case cases[] = {
        {"a folder", [&] { return QDir().mkdir(path); }},
        {"a regular file",
         [&] {
             QFile file(path);
             return file.open(QIODevice::WriteOnly) && file.write("someone's data\n") == 15;
         }},
        {"a FIFO", [&] { return ::mkfifo(encoded.constData(), 0600) == 0; }},
        {"a link to a stale socket",
         [&] {
             RawServer stale(QStringLiteral("elsewhere"), false);
             return stale.bound && QFile::link(elsewhere, path);
         }},
        {"a dangling link", [&] { return QFile::link(elsewhere + QStringLiteral("-missing"), path); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make());
        struct stat before {};
        ASSERT_EQ(::lstat(encoded.constData(), &before), 0);

        EXPECT_EQ(SingleInstanceBus::send(name, AnyMessage), Delivery::NotASocket);
        SingleInstanceBus bus(name);
        EXPECT_EQ(bus.start(AnyMessage), Role::Refused);
        EXPECT_FALSE(bus.listening());
        EXPECT_TRUE(bus.refusal().contains(path)) << bus.refusal().toStdString();
        EXPECT_TRUE(bus.refusal().contains(QStringLiteral("must be removed"))) << bus.refusal().toStdString();

        struct stat after {};
        ASSERT_EQ(::lstat(encoded.constData(), &after), 0) << "it was removed";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(tolvane::test::readFile(path.toStdString()), "someone's data\n");
        }

        ASSERT_TRUE(S_ISDIR(after.st_mode) ? QDir(path).removeRecursively() : QFile::remove(path));
        QFile::remove(elsewhere);
    }
}

// Something at the turn's lock file that is not a start's (a folder, a FIFO, a link, a file with
// other text or larger than a start writes, as another user or an old tool may leave it): a start
// refuses at once with the file's name and that it can be removed when no start runs, and leaves it
// as it is. A start's file that no start holds (one that died) is taken over.
TEST(ManagerBus, ALockFileNoStartHoldsIsNamedForRemoval)
{
    const QString name = QStringLiteral("bus-turn-taken");
    const QString lock = SingleInstanceBus::socketPath(name) + QStringLiteral(".lock");
    const QByteArray encoded = QFile::encodeName(lock);
    struct Case {
        const char *what;
        std::function<bool()> make;
    };
    const Case cases[] = {
        {"a folder", [&] { return QDir().mkdir(lock); }},
        {"a file with other text",
         [&] {
             QFile file(lock);
             return file.open(QIODevice::WriteOnly) && file.write("someone's notes\n") == 16;
         }},
        {"a FIFO", [&] { return ::mkfifo(encoded.constData(), 0600) == 0; }},
        {"a link to /dev/zero", [&] { return QFile::link(QStringLiteral("/dev/zero"), lock); }},
        {"a file of 1 GiB",
         [&] {
             QFile file(lock);
             return file.open(QIODevice::WriteOnly) && file.resize(1LL << 30);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make());
        struct stat before {};
        ASSERT_EQ(::lstat(encoded.constData(), &before), 0);
        SingleInstanceBus bus(name);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(bus.start(AnyMessage), Role::Refused);
        // Waiting for the turn ends in the refusal of a busy one, which the text below tells apart.
        EXPECT_LT(timer.elapsed(), PatientMs) << "it waited for a turn no start holds";
        // Refused at once, as the start recorded its wait for the turn: no pause, and ended before
        // the turn's bound.
        const SingleInstanceBus::WaitRecord &turn = bus.turnRecord();
        EXPECT_EQ(turn.waits, 0) << "it waited for a turn no start holds";
        EXPECT_LT(ms(turn.ended - turn.armed), ms(turn.bound)) << "it waited out the turn's bound";
        EXPECT_EQ(bus.handOverRecord().waits, 0) << "it waited for a listener nobody was";
        EXPECT_FALSE(bus.listening());
        const std::string refusal = bus.refusal().toStdString();
        EXPECT_NE(refusal.find("Cannot take the bus's turn at " + lock.toStdString() + " ("), std::string::npos)
            << refusal;
        EXPECT_NE(refusal.find("If no Tolvane start is running, " + lock.toStdString() + " is not a start's and can be "
                               "removed"),
                  std::string::npos)
            << refusal;
        EXPECT_FALSE(QFileInfo::exists(SingleInstanceBus::socketPath(name))) << "it listened without the turn";
        struct stat after {};
        ASSERT_EQ(::lstat(encoded.constData(), &after), 0) << "it was removed";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        if (c.what == std::string("a file with other text")) {
            EXPECT_EQ(tolvane::test::readFile(lock.toStdString()), "someone's notes\n");
        }
        ASSERT_TRUE(S_ISDIR(after.st_mode) ? QDir(lock).removeRecursively() : QFile::remove(lock));
    }

    // Left by a start that died while it held the turn, empty or naming it: taken over at once,
    // and gone once the start is over.
    for (const QByteArray &left : {QByteArray(), QByteArray("2147483646\ntolvane-management\n")}) {
        SCOPED_TRACE(left.isEmpty() ? "empty" : "naming an ended start");
        tolvane::test::writeFile(lock.toStdString(), left);
        SingleInstanceBus bus(name);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(bus.start(AnyMessage), Role::Primary) << bus.refusal().toStdString();
        // Waiting for the turn ends in a refusal, not this start's listening.
        EXPECT_LT(timer.elapsed(), PatientMs);
        const SingleInstanceBus::WaitRecord &turn = bus.turnRecord();
        EXPECT_EQ(turn.waits, 0) << "it waited for a turn no start holds";
        EXPECT_LT(ms(turn.ended - turn.armed), ms(turn.bound)) << "it waited out the turn's bound";
        EXPECT_FALSE(QFileInfo::exists(lock));
    }
}

} // namespace
