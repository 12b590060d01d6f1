// Two users of one computer: this user's supervisor finds the service's port held by the other
// user's service, watches it while that user's Tolvane restarts its service, and takes the port
// only once it stayed free past the wait, and says so.

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "application-environment.h"
#include "log-record-capture.h"
#include "other-user.h"
#include "servicesupervisor.h"
#include "test-support.h"
#include "velk-local-service.h"
#include "velk-platform-process.h"
#include "velk-platform-socket-owner.h"

namespace {

using Severity = ServiceSupervisor::Severity;
using State = ServiceSupervisor::State;
using tolvane::test::OtherUid;
using tolvane::test::waitFor;

const QString OtherUserText = QStringLiteral(
    "Tolvane Servisi başlatılamadı: 16357 numaralı bağlantı noktası 61003 kullanıcısının Tolvane uygulaması "
    "tarafından kullanılıyor. 61003 Tolvane'yi ya da oturumunu kapattığında servis burada kendiliğinden başlar.");
const QString TakenOverText = QStringLiteral("Tolvane Servisi artık bu oturum için çalışıyor.");

bool servicePortHeld()
{
    QTcpServer probe;
    return !probe.listen(QHostAddress::LocalHost, quint16(velk::localservice::SERVICE_PORT));
}

uid_t portHolder()
{
    const auto holder = velk::platform::tcpListenerHolder("127.0.0.1", velk::localservice::SERVICE_PORT);
    return holder ? holder->uid : uid_t(-1);
}

struct Told {
    QString text;
    Severity severity;
};

// The other user's Tolvane: a process of the manager's name, and its service on the port (a
// program of the service's name, so that the warning names Tolvane).
struct OwnersTolvane {
    tolvane::test::OtherUsersProcess manager{QStringLiteral("/bin/sleep"), QStringLiteral("tolvane-management"),
                                             {QStringLiteral("600")}};
    tolvane::test::OtherUsersProcess service{QStringLiteral(TOLVANE_SERVICE_STANDIN),
                                             QStringLiteral("tolvane-service-macosx")};
    // Both started: true once the service listens.
    bool start()
    {
        manager.start();
        qputenv("TOLVANE_STANDIN_PORT", QByteArray::number(velk::localservice::SERVICE_PORT));
        service.start();
        return waitFor(servicePortHeld);
    }
};

// This user's supervisor and what it told.
struct Watcher {
    explicit Watcher(const ServiceSupervisor::Settings &settings) : supervisor(settings, nullptr)
    {
        QObject::connect(&supervisor, &ServiceSupervisor::warning,
                         [this](const QString &text, Severity severity) { told.push_back({text, severity}); });
    }
    ServiceSupervisor supervisor;
    std::vector<Told> told;
};

TEST(ServiceSupervisorSecondUser, TheWatchKeepsOffWhileTheOwnerRestartsAndTakesThePortOnceItStayedFree)
{
    tolvane::test::TempDir folder;
    const QString pidFile = QString::fromStdString(folder.file("service.pid"));
    qputenv("TOLVANE_STANDIN_PID_FILE", pidFile.toLocal8Bit());

    OwnersTolvane owners;
    ASSERT_TRUE(owners.start()) << "the other user's service did not listen";
    tolvane::test::OtherUsersProcess &owner = owners.service;

    // Looks more often than the program's 2 s, so that each of the owner's restarts is seen; the
    // wait is the program's own.
    ServiceSupervisor::Settings settings = ServiceSupervisor::Settings::standard();
    settings.portLook = std::chrono::milliseconds(250);
    Watcher watcher(settings);
    ServiceSupervisor &supervisor = watcher.supervisor;
    std::vector<Told> &told = watcher.told;
    tolvane::test::LogRecordCapture log;
    supervisor.startAllServices();
    ASSERT_TRUE(waitFor([&] { return supervisor.watchesPort(); })) << log.dump();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].text, OtherUserText);
    EXPECT_EQ(supervisor.state(), State::StartFailed);
    EXPECT_EQ(supervisor.holderUid(), tolvane::test::OtherUid);

    // The owner restarts its service 20 times: each gap is seen, none taken.
    const std::string freeRecord = "Tolvane Manager: Port 16357 is free; the service starts once it stays free for 10000 ms";
    for (int restart = 1; restart <= 20; ++restart) {
        SCOPED_TRACE(restart);
        owner.end();
        ASSERT_TRUE(waitFor([&] { return log.count(freeRecord) == restart; })) << log.dump();
        owner.start();
        ASSERT_TRUE(waitFor([&] { return log.countContaining("Tolvane Manager: Port 16357 is held again after ") ==
                                         restart; }))
            << log.dump();
    }
    EXPECT_FALSE(QFile::exists(pidFile)) << "this user's service ran: " << log.dump();
    EXPECT_TRUE(supervisor.watchesPort());
    EXPECT_EQ(told.size(), 1u) << "the watch told more than the first warning";

    // The owner's service ends for good while its manager is still there (it gave up, or the
    // session is ending): the port is taken once it stayed free for the whole wait.
    owner.end();
    QElapsedTimer freeFor;
    freeFor.start();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(pidFile); }, 2 * tolvane::test::PatientMs)) << log.dump();
    EXPECT_GE(freeFor.elapsed(), 10000) << log.dump();
    EXPECT_EQ(log.countContaining("Tolvane Manager: Port 16357 has been free for 1"), 1) << log.dump();
    ASSERT_TRUE(waitFor([&] { return told.size() == 2; })) << log.dump();
    EXPECT_EQ(told[1].text, TakenOverText);
    EXPECT_EQ(told[1].severity, Severity::Information);
    EXPECT_FALSE(supervisor.watchesPort());
    EXPECT_EQ(supervisor.state(), State::Started);
    EXPECT_TRUE(servicePortHeld());

    qunsetenv("TOLVANE_STANDIN_PID_FILE");
    qunsetenv("TOLVANE_STANDIN_PORT");
    velk::platform::endProcessesByExecutable(velk::platform::serviceExecutablePath(), 500);
}

// The owner's service restarted binds long after the port's wait (its start held by the stand-in's
// delay, as a first start's trust over many profiles holds the real one's): while it runs, the port
// is not taken; once it is gone for good, it is. One that never binds is taken as stuck once it has
// run past the bound. The times are those the supervisor recorded, against its bounds.
TEST(ServiceSupervisorSecondUser, TheWatchWaitsForTheOwnersStartingServiceAndTakesThePortOnceItIsGone)
{
    const struct {
        const char *what;
        const char *listenDelayMs;
        std::chrono::milliseconds ownerStartBound;
    } rows[] = {
        {"binds after three waits", "6000", std::chrono::minutes(2)},
        {"never binds", "600000", std::chrono::seconds(3)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const bool stuck = row.ownerStartBound < std::chrono::minutes(1);
        tolvane::test::TempDir folder;
        const QString pidFile = QString::fromStdString(folder.file("service.pid"));
        OwnersTolvane owners;
        ASSERT_TRUE(owners.start()) << "the other user's service did not listen";
        tolvane::test::OtherUsersProcess &owner = owners.service;

        qputenv("TOLVANE_STANDIN_PID_FILE", pidFile.toLocal8Bit());
        ServiceSupervisor::Settings settings = ServiceSupervisor::Settings::standard();
        settings.portLook = std::chrono::milliseconds(250);
        settings.portFreeFor = std::chrono::seconds(2);
        settings.ownerStartBound = row.ownerStartBound;
        Watcher watcher(settings);
        ServiceSupervisor &supervisor = watcher.supervisor;
        const std::vector<Told> &told = watcher.told;
        tolvane::test::LogRecordCapture log;
        supervisor.startAllServices();
        ASSERT_TRUE(waitFor([&] { return supervisor.watchesPort(); })) << log.dump();

        // The owner's restart: its service runs, and binds only after the delay.
        owner.end();
        qputenv("TOLVANE_STANDIN_LISTEN_DELAY_MS", row.listenDelayMs);
        owner.start();
        qunsetenv("TOLVANE_STANDIN_LISTEN_DELAY_MS");
        ASSERT_TRUE(waitFor([&] {
            return log.has("Tolvane Manager: A service of user 61003 runs without holding port 16357; the port is not "
                           "taken while it starts");
        })) << log.dump();
        const std::string freePrefix = "Tolvane Manager: Port 16357 has been free for ";
        if (!stuck) {
            ASSERT_TRUE(waitFor([] { return servicePortHeld() && portHolder() == uid_t(OtherUid); },
                                2 * tolvane::test::PatientMs))
                << log.dump();
            EXPECT_FALSE(QFile::exists(pidFile)) << "the port was taken from the owner's start: " << log.dump();
            EXPECT_EQ(log.countContaining(freePrefix), 0) << log.dump();
            // Gone for good, its manager still there.
            owner.end();
        }
        ASSERT_TRUE(waitFor([&] { return QFile::exists(pidFile); }, 2 * tolvane::test::PatientMs)) << log.dump();
        ASSERT_TRUE(waitFor([&] { return told.size() == 2; })) << log.dump();
        EXPECT_EQ(told[1].text, TakenOverText);
        // Free for the whole wait, as recorded.
        int freeAt = -1;
        const std::vector<std::string> messages = log.messages();
        for (int i = 0; i < int(messages.size()); ++i) {
            if (messages[i].rfind(freePrefix, 0) == 0)
                freeAt = i;
        }
        ASSERT_GE(freeAt, 0) << log.dump();
        EXPECT_GE(std::stoll(messages[freeAt].substr(freePrefix.size())), settings.portFreeFor.count()) << messages[freeAt];
        const std::string stuckPrefix = "Tolvane Manager: A service of user 61003 has run ";
        EXPECT_EQ(log.countContaining(stuckPrefix), stuck ? 1 : 0) << log.dump();
        if (stuck) {
            for (const std::string &message : messages) {
                if (message.rfind(stuckPrefix, 0) == 0) {
                    EXPECT_GE(std::stoll(message.substr(stuckPrefix.size())), row.ownerStartBound.count()) << message;
                }
            }
        }
        qunsetenv("TOLVANE_STANDIN_PID_FILE");
        qunsetenv("TOLVANE_STANDIN_PORT");
        velk::platform::endProcessesByExecutable(velk::platform::serviceExecutablePath(), 500);
    }
}

// The lines the first user's manager (owners-manager.cpp) wrote so far.
QList<QByteArray> ownerSaid(const std::string &record)
{
    QList<QByteArray> lines = tolvane::test::readFile(record).split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

// The first user's real supervisor restarts its service from the tray 20 times while this user's
// watches: it keeps the port every time, and this user's service never starts. Its service then
// ends while its manager runs on (the session's end, the manager's own end to come): this user's
// service starts once the port stayed free past the wait, and that is told.
TEST(ServiceSupervisorSecondUser, TheOwnersRealRestartsKeepThePortAndTheWatchTakesItOnceTheOwnersServiceEnds)
{
    tolvane::test::TempDir folder;
    const QString pidFile = QString::fromStdString(folder.file("service.pid"));
    const std::string ownerRecord = folder.file("owner.out");
    qputenv("TOLVANE_STANDIN_PORT", QByteArray::number(velk::localservice::SERVICE_PORT));

    // The owner's service binds a second after its start, as the real one does after its trust
    // step: each restart leaves the port free for at least that long, for the watch to see.
    qputenv("TOLVANE_STANDIN_LISTEN_DELAY_MS", "1000");
    tolvane::test::OtherUsersProcess owner(QStringLiteral(TOLVANE_OWNERS_MANAGER), QStringLiteral("tolvane-management"));
    owner.addBeside(QStringLiteral(TOLVANE_SERVICE_STANDIN), QStringLiteral("tolvane-service-macosx"));
    owner.setOutputFile(QString::fromStdString(ownerRecord));
    owner.start();
    ASSERT_TRUE(waitFor([&] { return !ownerSaid(ownerRecord).isEmpty(); })) << "the owner's manager said nothing";
    qunsetenv("TOLVANE_STANDIN_LISTEN_DELAY_MS");
    ASSERT_EQ(ownerSaid(ownerRecord), QList<QByteArray>{"started"});
    ASSERT_EQ(portHolder(), uid_t(OtherUid));

    qputenv("TOLVANE_STANDIN_PID_FILE", pidFile.toLocal8Bit());
    ServiceSupervisor::Settings settings = ServiceSupervisor::Settings::standard();
    settings.portLook = std::chrono::milliseconds(250);
    Watcher watcher(settings);
    ServiceSupervisor &supervisor = watcher.supervisor;
    std::vector<Told> &told = watcher.told;
    tolvane::test::LogRecordCapture log;
    supervisor.startAllServices();
    ASSERT_TRUE(waitFor([&] { return supervisor.watchesPort(); })) << log.dump();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].text, OtherUserText);

    // Each restart is the tray's, through the supervisor's own end and start of its service. The
    // next one follows once the watch saw the port held again, if it saw the gap at all: a user's
    // restarts, not a port free at nearly every look.
    const std::string freeRecord = "Tolvane Manager: Port 16357 is free; the service starts once it stays free for 10000 ms";
    QList<QByteArray> expected{"started"};
    for (int restart = 1; restart <= 20; ++restart) {
        SCOPED_TRACE(restart);
        owner.send("restart\n");
        ASSERT_TRUE(waitFor([&] { return ownerSaid(ownerRecord).size() == restart + 1; }, 2 * tolvane::test::PatientMs))
            << log.dump();
        expected << "kept " + QByteArray::number(restart);
        ASSERT_EQ(ownerSaid(ownerRecord), expected) << log.dump();
        EXPECT_EQ(portHolder(), uid_t(OtherUid));
        ASSERT_TRUE(waitFor(
            [&] { return log.countContaining("Tolvane Manager: Port 16357 is held again after ") == log.count(freeRecord); }))
            << log.dump();
    }
    RecordProperty("restart_gaps_seen_by_the_watch", log.count(freeRecord));
    EXPECT_EQ(portHolder(), uid_t(OtherUid));
    EXPECT_FALSE(QFile::exists(pidFile)) << "this user's service ran: " << log.dump();
    EXPECT_TRUE(supervisor.watchesPort());
    EXPECT_EQ(told.size(), 1u) << "the watch told more than the first warning";

    // Started while the owner's service still listens: it measures at least as long as the port
    // has been free once this user's service listens.
    QElapsedTimer sinceHeld;
    sinceHeld.start();
    owner.send("end\n");
    ASSERT_TRUE(waitFor([&] { return ownerSaid(ownerRecord).last() == "ended"; })) << log.dump();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(pidFile); }, 2 * tolvane::test::PatientMs)) << log.dump();
    EXPECT_TRUE(owner.running()) << "the owner's manager ended: the watch had no wait to keep";
    EXPECT_GE(sinceHeld.elapsed(), 10000) << log.dump();
    EXPECT_EQ(log.countContaining("Tolvane Manager: Port 16357 has been free for 1"), 1) << log.dump();
    ASSERT_TRUE(waitFor([&] { return told.size() == 2; })) << log.dump();
    EXPECT_EQ(told[1].text, TakenOverText);
    EXPECT_EQ(told[1].severity, Severity::Information);
    EXPECT_FALSE(supervisor.watchesPort());
    EXPECT_EQ(supervisor.state(), State::Started);
    EXPECT_EQ(portHolder(), ::getuid());

    // Its own end leaves nothing of it behind.
    EXPECT_TRUE(owner.endsAtEndOfInput());
    qunsetenv("TOLVANE_STANDIN_PID_FILE");
    qunsetenv("TOLVANE_STANDIN_PORT");
    velk::platform::endProcessesByExecutable(velk::platform::serviceExecutablePath(), 500);
}

} // namespace
