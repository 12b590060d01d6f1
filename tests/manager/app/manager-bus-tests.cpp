// The single-instance bus over real local sockets: hand-over, framing by the sender's close,
// the size cap and idle time-out, and who may take the name.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "application-environment.h"
#include "log-record-capture.h"
#include "singleinstancebus.h"

using tolvane::test::waitFor;

namespace {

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

QStringList received(const QSignalSpy &spy)
{
    QStringList messages;
    for (const QList<QVariant> &arguments : spy)
        messages << arguments.at(0).toString();
    return messages;
}

TEST(ManagerBus, SendToANameNobodyListensOnFailsWithinTheTimeOut)
{
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(SingleInstanceBus::send(QStringLiteral("bus-nobody"), QStringLiteral("{}"), 120));
    EXPECT_LT(timer.elapsed(), 1000);
}

TEST(ManagerBus, APrimaryReceivesEachMessageWholeUpToTheFirstNul)
{
    SingleInstanceBus bus(QStringLiteral("bus-primary"));
    ASSERT_TRUE(bus.startServer());
    QSignalSpy spy(&bus, &SingleInstanceBus::messageReceived);

    const QString plain = QStringLiteral("{\"cmd\":\"show\",\"ts\":1765540000000}");
    const QString turkish = QStringLiteral("{\"cmd\":\"open-screen\",\"screen\":\"Akıllı Kart\"}");
    std::thread sender([&] {
        EXPECT_TRUE(SingleInstanceBus::send(QStringLiteral("bus-primary"), plain, 1000));
        EXPECT_TRUE(SingleInstanceBus::send(QStringLiteral("bus-primary"), turkish, 1000));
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
    ASSERT_TRUE(bus.startServer());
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
    ASSERT_TRUE(bus.startServer());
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

    std::thread next([] { EXPECT_TRUE(SingleInstanceBus::send(QStringLiteral("bus-large"), QStringLiteral("{\"cmd\":\"show\"}"), 1000)); });
    const bool got = waitFor([&] { return spy.count() == 1; });
    next.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(received(spy), QStringList{QStringLiteral("{\"cmd\":\"show\"}")});
}

TEST(ManagerBus, ASilentPeerIsDroppedAfterTheIdleTime)
{
    SingleInstanceBus bus(QStringLiteral("bus-idle"));
    ASSERT_TRUE(bus.startServer());
    QSignalSpy spy(&bus, &SingleInstanceBus::messageReceived);

    RawClient client(QStringLiteral("bus-idle"));
    ASSERT_TRUE(client.connected);
    client.write("{\"cmd\":");
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(waitFor([&] { return client.closedByServer(); }, SingleInstanceBus::IdleTimeoutMs + 3000));
    EXPECT_GE(timer.elapsed(), SingleInstanceBus::IdleTimeoutMs - 100);
    waitFor([] { return false; }, 100);
    EXPECT_EQ(spy.count(), 0);
}

TEST(ManagerBus, AStaleNameIsRemovedAndTaken)
{
    const QString name = QStringLiteral("bus-stale");
    {
        // A socket file left behind by an instance that ended without removing it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(SingleInstanceBus::socketPath(name));
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        ASSERT_TRUE(QFile::exists(SingleInstanceBus::socketPath(name)));
    }
    tolvane::test::LogRecordCapture log;
    SingleInstanceBus bus(name);
    ASSERT_TRUE(bus.startServer());
    EXPECT_TRUE(log.has("SingleInstanceBus IPC server started after removeServer (primary): bus-stale")) << log.dump();

    QSignalSpy spy(&bus, &SingleInstanceBus::messageReceived);
    std::thread sender([&] { EXPECT_TRUE(SingleInstanceBus::send(name, QStringLiteral("{}"), 1000)); });
    const bool got = waitFor([&] { return spy.count() == 1; });
    sender.join();
    ASSERT_TRUE(got);
}

TEST(ManagerBus, ASecondBusNeverTakesALivePrimarysName)
{
    const QString name = QStringLiteral("bus-live");
    SingleInstanceBus primary(name);
    ASSERT_TRUE(primary.startServer());
    QSignalSpy spy(&primary, &SingleInstanceBus::messageReceived);

    {
        SingleInstanceBus second(name);
        EXPECT_FALSE(second.startServer());
        EXPECT_TRUE(second.livePrimaryFound()) << "the start would go on as a second manager";
    }
    // Nor does the second bus, on its way out, remove the primary's socket.

    std::thread sender([&] { EXPECT_TRUE(SingleInstanceBus::send(name, QStringLiteral("{\"cmd\":\"show\"}"), 1000)); });
    const bool got = waitFor([&] { return spy.count() == 1; });
    sender.join();
    ASSERT_TRUE(got);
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
    EXPECT_FALSE(SingleInstanceBus::send(QStringLiteral("bus-shared"), QStringLiteral("{}"), 500));
    SingleInstanceBus bus(QStringLiteral("bus-shared-too"));
    EXPECT_FALSE(bus.startServer());
    EXPECT_FALSE(bus.livePrimaryFound());
    qputenv("HOME", savedHome);
    qputenv("XDG_RUNTIME_DIR", savedRuntime);

    EXPECT_FALSE(shared.hasPendingConnections());
    EXPECT_FALSE(QFile::exists(QDir::temp().filePath(QStringLiteral("bus-shared-too"))));
}

} // namespace
