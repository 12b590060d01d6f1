// The tray manager on a desktop without a tray (GNOME without its AppIndicator extension): its
// warnings go to the desktop's notifications, here a stand-in on a session bus of the test's own
// that records what it is sent; its window opens once; a tray host started later takes the icon
// and the balloons.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QHostAddress>
#include <QDateTime>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "application-environment.h"
#include "log-record-capture.h"
#include "managerwindow.h"
#include "other-user.h"
#include "shown-windows.h"
#include "test-support.h"
#include "tolvane-manager.h"
#include "velk-local-service.h"
#include "velk-platform-process.h"
#include "velk-unfinished-command.h"

namespace {

using tolvane::test::balloonTexts;
using tolvane::test::saveScreen;
using tolvane::test::shownWindows;
using tolvane::test::saveWindow;
using tolvane::test::waitFor;

const QString OwnPortText = QStringLiteral(
    "Tolvane Servisi başlatılamadı: 16357 numaralı bağlantı noktası başka bir program tarafından kullanılıyor. "
    "Bağlantı noktası boşalınca servis burada kendiliğinden başlar.");
const QString OtherUserText = QStringLiteral(
    "Tolvane Servisi başlatılamadı: 16357 numaralı bağlantı noktası 61003 kullanıcısının bir programı tarafından "
    "kullanılıyor. Bağlantı noktası boşalınca servis burada kendiliğinden başlar.");
const QString TakenOverText = QStringLiteral("Tolvane Servisi artık bu oturum için çalışıyor.");
const QString RestartedText = QStringLiteral("Tolvane Servisi yeniden başlatıldı.");

void pause(int milliseconds)
{
    waitFor([] { return false; }, milliseconds);
}

// The notification stand-in on the test's own session bus (the toolkit takes the bus's address
// when the application starts: isolated-test gives it one before).
class NotificationDesk {
public:
    // `click`: the stand-in's mode, "click" or "click-first": each notification's first action
    // is chosen as soon as it shows, after or before the reply that gives its id.
    explicit NotificationDesk(const QString &click = QString())
    {
        EXPECT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "no session bus of the test's own";
        standIn.setProgram(QStringLiteral(TOLVANE_NOTIFICATION_STANDIN));
        QStringList arguments{QString::fromStdString(record()), QString::fromStdString(folder.file("ready"))};
        if (!click.isEmpty())
            arguments << click;
        standIn.setArguments(arguments);
        standIn.setProcessChannelMode(QProcess::ForwardedChannels);
        standIn.start();
        EXPECT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(folder.file("ready"))); }))
            << "the notification stand-in did not take its name";
    }
    ~NotificationDesk()
    {
        standIn.kill();
        standIn.waitForFinished(tolvane::test::PatientMs);
    }

    std::string record() const { return folder.file("notifications"); }
    QList<QJsonObject> received() const
    {
        QList<QJsonObject> notes;
        if (!QFile::exists(QString::fromStdString(record())))
            return notes;
        for (const QByteArray &line : tolvane::test::readFile(record()).split('\n')) {
            if (!line.isEmpty())
                notes << QJsonDocument::fromJson(line).object();
        }
        return notes;
    }
    int countWithBody(const QString &body) const
    {
        int count = 0;
        for (const QJsonObject &note : received())
            count += note.value(QStringLiteral("body")).toString() == body;
        return count;
    }
    std::string dump() const
    {
        QStringList bodies;
        for (const QJsonObject &note : received())
            bodies << note.value(QStringLiteral("body")).toString();
        return bodies.join(QLatin1Char('\n')).toStdString();
    }
    bool receives(const QString &body) const
    {
        return waitFor([&] { return countWithBody(body) > 0; });
    }

private:
    tolvane::test::TempDir folder;
    QProcess standIn;
};

bool servicePortHeld()
{
    QTcpServer probe;
    return !probe.listen(QHostAddress::LocalHost, quint16(velk::localservice::SERVICE_PORT));
}

class ManagerWithoutTray : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "this display was to have no tray host";
        qputenv("TOLVANE_STANDIN_PID_FILE", pidFile.toLocal8Bit());
        qputenv("TOLVANE_STANDIN_PORT", QByteArray::number(velk::localservice::SERVICE_PORT));
        // A restart is told once its service answers.
        qputenv("TOLVANE_STANDIN_ANSWER", "1");
    }
    void TearDown() override
    {
        qunsetenv("TOLVANE_STANDIN_ANSWER");
        for (QWidget *widget : QApplication::topLevelWidgets())
            widget->close();
        velk::platform::endProcessesByExecutable(velk::platform::serviceExecutablePath(), 500);
        if (trayer.state() != QProcess::NotRunning) {
            trayer.kill();
            trayer.waitForFinished(tolvane::test::PatientMs);
        }
    }

    // A tray host on the test's display, as a panel's would start.
    void startTrayer()
    {
        trayer.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                      QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"),
                      QStringLiteral("200"), QStringLiteral("--height"), QStringLiteral("32"),
                      QStringLiteral("--transparent"), QStringLiteral("false"), QStringLiteral("--tint"),
                      QStringLiteral("0x808080")});
    }

    tolvane::test::TempDir folder;
    const QString pidFile = QString::fromStdString(folder.file("service.pid"));
    QProcess trayer;
};

TEST_F(ManagerWithoutTray, WarningsReachTheNotificationsTheWindowOpensOnceAndALaterTrayTakesOver)
{
    NotificationDesk desk;
    tolvane::test::LogRecordCapture log;

    // The port held by a program of this user: the start fails, and says so.
    auto ownHolder = std::make_unique<QTcpServer>();
    ASSERT_TRUE(ownHolder->listen(QHostAddress::LocalHost, quint16(velk::localservice::SERVICE_PORT)));
    QElapsedTimer sinceStart;
    sinceStart.start();
    TolvaneManager manager(qApp, nullptr);
    manager.startAllServices();
    ASSERT_TRUE(desk.receives(OwnPortText)) << desk.dump() << log.dump();
    const QJsonObject first = desk.received().first();
    EXPECT_EQ(first.value(QStringLiteral("app")).toString(), QStringLiteral("Tolvane"));
    EXPECT_EQ(first.value(QStringLiteral("summary")).toString(), QStringLiteral("Uyarı"));
    EXPECT_EQ(first.value(QStringLiteral("icon")).toString(), QStringLiteral("app.tolvane.Tolvane"));
    EXPECT_EQ(first.value(QStringLiteral("urgency")).toInt(), 2);
    EXPECT_EQ(first.value(QStringLiteral("actions")).toVariant().toStringList(),
              (QStringList{QStringLiteral("open-window"), QStringLiteral("Tolvane Penceresi")}));
    ownHolder.reset();

    // Another user's program holds it at the next start (a second start of Tolvane): named, and
    // watched; once it is free and no Tolvane of that user runs, this user's service takes it.
    {
        tolvane::test::OtherUsersListener other;
        other.start();
        ASSERT_TRUE(waitFor(servicePortHeld)) << "the other user's listener did not listen";
        manager.startServiceAgainIfStopped();
        ASSERT_TRUE(desk.receives(OtherUserText)) << desk.dump() << log.dump();
        ASSERT_FALSE(QFile::exists(pidFile)) << "a service of this user ran beside the other's";
    }
    ASSERT_TRUE(desk.receives(TakenOverText)) << desk.dump() << log.dump();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(pidFile); }));
    const pid_t service = pid_t(tolvane::test::readFile(pidFile.toStdString()).trimmed().toInt());
    EXPECT_TRUE(servicePortHeld());

    // A command of the service that did not end: told once, with the module and since when.
    const qint64 since = QDateTime::currentSecsSinceEpoch() - 150;
    ASSERT_TRUE(velk::platform::writeUnfinishedCommand({service, since, QStringLiteral("sign"),
                                                        QStringLiteral("libstuck-module.so")}));
    const QString stuckText = QStringLiteral("Bir imzalama işlemi %1'den beri bitmedi (libstuck-module.so). Servisi "
                                             "yeniden başlatmak bu işlemi sonlandırır.")
                                  .arg(QDateTime::fromSecsSinceEpoch(since).toString(QStringLiteral("HH:mm")));
    ASSERT_TRUE(desk.receives(stuckText)) << desk.dump();

    // No tray 10 s after the start: the window opens, once, and tells the state.
    ASSERT_TRUE(waitFor([] { return !shownWindows<ManagerWindow>().isEmpty(); }));
    EXPECT_GE(sinceStart.elapsed(), 10000);
    ManagerWindow *window = shownWindows<ManagerWindow>().first();
    EXPECT_EQ(window->serviceState(), QStringLiteral("Tolvane Servisi bu oturum için çalışıyor. ") + stuckText);
    pause(500);
    saveWindow("manager-window-without-tray", window);
    velk::platform::removeUnfinishedCommand();
    window->close();
    pause(2500);
    EXPECT_TRUE(shownWindows<ManagerWindow>().isEmpty()) << "the window opened again";
    EXPECT_EQ(log.count("Tolvane Manager: Showing the manager's window"), 1) << log.dump();
    EXPECT_EQ(desk.countWithBody(stuckText), 1);

    // A tray host that starts later gets the icon, and the balloons from then on.
    startTrayer();
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "trayer took no tray";
    auto *icon = manager.findChild<QSystemTrayIcon *>();
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(waitFor([&] { return !icon->geometry().isEmpty(); })) << "the icon did not reach the later tray";
    const int notesBefore = desk.received().size();
    manager.restartService();
    ASSERT_TRUE(waitFor([] { return balloonTexts().contains(RestartedText); })) << log.dump();
    pause(300);
    saveScreen("later-tray-balloon");
    EXPECT_EQ(desk.received().size(), notesBefore) << "a balloon went to the notifications too";
}

// A tray host that starts 5 s after the manager (a panel slower than the session's programs): the
// icon reaches it, the balloons go to it and not to the notifications, and the window does not
// open on its own, since a tray came within the 10 s the manager waits for one.
TEST_F(ManagerWithoutTray, ATrayStartedFiveSecondsLaterGetsTheIconAndTheBalloonsAndNoWindowOpens)
{
    NotificationDesk desk;
    tolvane::test::LogRecordCapture log;
    // Started before the manager: at any moment it has run at least as long as the manager's wait.
    QElapsedTimer sinceStart;
    sinceStart.start();
    TolvaneManager manager(qApp, nullptr);
    manager.startAllServices();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(pidFile); })) << log.dump();

    waitFor([&] { return sinceStart.elapsed() >= 5000; }, 6000);
    startTrayer();
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "trayer took no tray";
    const qint64 trayAfter = sinceStart.elapsed();
    RecordProperty("tray_seen_by_the_test_after_ms", int(trayAfter));
    ASSERT_TRUE(waitFor([&] { return log.has("Tolvane Manager: A system tray appeared"); })) << log.dump();
    auto *icon = manager.findChild<QSystemTrayIcon *>();
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(waitFor([&] { return !icon->geometry().isEmpty(); })) << "the icon did not reach the later tray";

    // The manager's 10 s look comes no earlier than 10 s after its start: a tray this test saw
    // before that is there at that look. Past it, with a margin of one look, no window.
    if (trayAfter < 10000) {
        waitFor([&] { return sinceStart.elapsed() >= 12500; }, 13000);
        EXPECT_TRUE(shownWindows<ManagerWindow>().isEmpty()) << "the window opened though a tray came";
        EXPECT_FALSE(log.has("Tolvane Manager: No system tray 10000 ms after the start")) << log.dump();
        EXPECT_EQ(log.count("Tolvane Manager: Showing the manager's window"), 0) << log.dump();
    } else {
        // A machine so loaded that the tray came after the manager's wait: the window may have
        // opened, but once only.
        RecordProperty("window_check", "the tray came after the manager's wait");
        EXPECT_LE(log.count("Tolvane Manager: Showing the manager's window"), 1) << log.dump();
    }

    manager.restartService();
    ASSERT_TRUE(waitFor([] { return balloonTexts().contains(RestartedText); })) << log.dump();
    pause(300);
    saveScreen("tray-five-seconds-later-balloon");
    EXPECT_EQ(desk.countWithBody(RestartedText), 0) << "the balloon went to the notifications too: " << desk.dump();
    EXPECT_TRUE(desk.received().isEmpty()) << desk.dump();
}

class ManagerWithoutTrayClick : public ManagerWithoutTray, public ::testing::WithParamInterface<const char *> {};

// The notification's action, chosen where the desktop offers it, opens the manager's window at
// once, not only once the wait for a tray is over: the wait is moved past the test's end, so only
// the action can open the window, however slowly the machine gets there. The choice may reach the
// manager before the reply that gives the notification's id ("click-first"); it still counts.
TEST_P(ManagerWithoutTrayClick, TheNotificationsActionOpensTheWindow)
{
    qputenv("TOLVANE_TEST_NO_TRAY_AFTER_MS", "3600000");
    const auto restore = qScopeGuard([] { qunsetenv("TOLVANE_TEST_NO_TRAY_AFTER_MS"); });
    NotificationDesk desk(QString::fromLatin1(GetParam()));
    tolvane::test::LogRecordCapture log;
    QTcpServer ownHolder;
    ASSERT_TRUE(ownHolder.listen(QHostAddress::LocalHost, quint16(velk::localservice::SERVICE_PORT)));
    TolvaneManager manager(qApp, nullptr);
    manager.startAllServices();
    ASSERT_TRUE(desk.receives(OwnPortText)) << desk.dump() << log.dump();
    ASSERT_TRUE(waitFor([] { return !shownWindows<ManagerWindow>().isEmpty(); })) << log.dump();
    for (const std::string &message : log.messages())
        EXPECT_FALSE(message.find(" ms after the start") != std::string::npos &&
                     message.find("No system tray ") != std::string::npos)
            << "the window opened only because no tray came: " << message;
    EXPECT_EQ(shownWindows<ManagerWindow>().first()->serviceState(), QStringLiteral("Tolvane Servisi başlatılamadı: 16357 numaralı bağlantı noktasını başka bir program kullanıyor. "
                                                                                     "Bağlantı noktası boşalınca servis burada kendiliğinden başlar."));
}

INSTANTIATE_TEST_SUITE_P(Order, ManagerWithoutTrayClick, ::testing::Values("click", "click-first"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param) == "click" ? std::string("AfterTheReply")
                                                                        : std::string("BeforeTheReply");
                         });

} // namespace
