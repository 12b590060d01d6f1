// The tray manager's watch of the service it started: a service that ends on its own is started
// again a bounded number of times, one that cannot listen is told apart by its exit status, and a
// new start of Tolvane handed over through the bus brings back a service the manager stopped.

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QMenu>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>

#include "action_startservices.h"
#include "application-environment.h"
#include "log-record-capture.h"
#include "manager-startup.h"
#include "shown-windows.h"
#include "singleinstancebus.h"
#include "test-support.h"
#include "tolvane-manager.h"
#include "tolvanediagnoze.h"
#include "velk-platform-process.h"

namespace {

using tolvane::test::balloonTexts;
using tolvane::test::saveScreen;
using tolvane::test::shownBalloon;
using tolvane::test::waitFor;

const QString RestartedText = QStringLiteral("Tolvane Servisi beklenmedik biçimde kapandı ve yeniden başlatıldı.");
const QString GaveUpText = QStringLiteral(
    "Tolvane Servisi beş dakika içinde dört kez kapandı; yeniden başlatılmayacak. Tolvane'yi yeniden başlatın.");
const QString PortText = QStringLiteral(
    "Tolvane Servisi başlatılamadı: 16357 numaralı bağlantı noktası başka bir program tarafından kullanılıyor. "
    "Bağlantı noktası boşalınca servis burada kendiliğinden başlar.");
const QString MissingText = QStringLiteral("Tolvane Servisi Yüklü değildir. Tolvane çalıştırılamamaktadır.");
const QString NoThreadText = QStringLiteral(
    "Tolvane Servisi başlatılamadı: sistem yeni bir iş parçacığı açamadı. Tolvane'yi yeniden başlatın.");

bool balloonShows(const QString &text, int milliseconds = tolvane::test::PatientMs)
{
    return waitFor([&] { return balloonTexts().contains(text); }, milliseconds);
}

void pause(int milliseconds)
{
    waitFor([] { return false; }, milliseconds);
}

// Saves the shown tray message once the display has drawn it.
void saveBalloon(const std::string &name)
{
    pause(300);
    if (QWidget *balloon = shownBalloon())
        saveScreen(name, balloon->geometry().adjusted(-8, -8, 8, 8));
}

pid_t pidIn(const QString &file)
{
    return pid_t(tolvane::test::readFile(file.toStdString()).trimmed().toInt());
}

QVector<pid_t> runningServices()
{
    return velk::platform::findProcessesByExecutable(velk::platform::serviceExecutablePath());
}

class ManagerServiceWatch : public ::testing::Test {
protected:
    ManagerServiceWatch() : manager(qApp, nullptr) {}
    ~ManagerServiceWatch() override
    {
        for (QWidget *widget : QApplication::topLevelWidgets())
            widget->close();
    }
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(velk::platform::serviceExecutablePath())) << "the service stand-in is not built";
        qputenv("TOLVANE_STANDIN_PID_FILE", pidFile.toLocal8Bit());
    }
    void TearDown() override
    {
        for (const char *name : {"TOLVANE_STANDIN_PID_FILE", "TOLVANE_STANDIN_PORT", "TOLVANE_STANDIN_LISTEN_DELAY_MS",
                                 "TOLVANE_STANDIN_END_SIGNAL", "TOLVANE_STANDIN_EXIT_CODE",
                                 "TOLVANE_TEST_SERVICE_WORKER_UNSTARTABLE", "XDG_DATA_HOME", "TOLVANE_STANDIN_IGNORE_TERM",
                                 "TOLVANE_TEST_REGISTER_SOCKET"})
            qunsetenv(name);
        velk::platform::endProcessesByExecutable(velk::platform::serviceExecutablePath(), 500);
    }

    // Waits for the service the manager started to write its pid; 0 when none did.
    pid_t waitForService()
    {
        if (!waitFor([&] { return QFile::exists(pidFile); }, tolvane::test::PatientMs))
            return 0;
        return pidIn(pidFile);
    }

    tolvane::test::TempDir folder;
    const QString pidFile = QString::fromStdString(folder.file("service.pid"));
    tolvane::test::LogRecordCapture log;
    TolvaneManager manager;
};

TEST_F(ManagerServiceWatch, AKilledServiceRunsAgainThreeTimesThenStaysStoppedAndTheLogSaysWhy)
{
    manager.startAllServices();
    pid_t service = waitForService();
    ASSERT_NE(service, 0) << log.dump();

    for (int kill = 1; kill <= 4; ++kill) {
        SCOPED_TRACE(kill);
        // Past the window in which an end counts as a failed start.
        pause(5500);
        ASSERT_TRUE(QFile::remove(pidFile));
        ASSERT_EQ(::kill(service, SIGKILL), 0);
        EXPECT_TRUE(waitFor([&] { return log.countContaining("TolvaneService ended unexpectedly with code 9") == kill; }))
            << log.dump();
        if (kill == 4)
            break;
        const pid_t again = waitForService();
        ASSERT_NE(again, 0) << "the service was not started again: " << log.dump();
        EXPECT_NE(again, service);
        EXPECT_EQ(runningServices(), QVector<pid_t>{again});
        EXPECT_TRUE(balloonShows(RestartedText)) << balloonTexts().join(QLatin1Char('|')).toStdString();
        if (kill == 1)
            saveBalloon("service-restarted-warning");
        service = again;
    }

    ASSERT_TRUE(balloonShows(GaveUpText)) << balloonTexts().join(QLatin1Char('|')).toStdString();
    saveBalloon("service-stopped-warning");
    EXPECT_TRUE(log.has(el::Level::Error, "Tolvane Manager: TolvaneService ended 4 times within 5 minutes; it is not "
                                          "started again until Tolvane is restarted"))
        << log.dump();
    pause(1500);
    EXPECT_FALSE(QFile::exists(pidFile)) << "a fourth restart";
    EXPECT_TRUE(runningServices().isEmpty());
    EXPECT_EQ(log.count("Tolvane Manager: Starting TolvaneService again"), 3);
}

TEST_F(ManagerServiceWatch, TheManagersOwnEndOfTheServiceIsNotRestarted)
{
    manager.startAllServices();
    const pid_t first = waitForService();
    ASSERT_NE(first, 0) << log.dump();
    pause(5500);
    ASSERT_TRUE(QFile::remove(pidFile));
    // A new start ends the running copy by name first.
    manager.startAllServices();
    const pid_t second = waitForService();
    ASSERT_NE(second, 0) << log.dump();
    EXPECT_NE(second, first);
    pause(1500);
    EXPECT_EQ(runningServices(), QVector<pid_t>{second});
    EXPECT_FALSE(log.has("Tolvane Manager: Starting TolvaneService again")) << log.dump();
    EXPECT_FALSE(balloonTexts().contains(RestartedText));
}

TEST_F(ManagerServiceWatch, AServiceWhosePortAnotherProgramHoldsIsWarnedAboutAndNotRestarted)
{
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 16357)) << "port 16357 is taken: run inside a network namespace";
    qputenv("TOLVANE_STANDIN_PORT", "16357");
    // The service binds only after its trust tools ran, at once or after the early-end window.
    for (const char *delay : {"0", "6000"}) {
        SCOPED_TRACE(delay);
        log.clear();
        if (QWidget *balloon = shownBalloon())
            balloon->hide();
        qputenv("TOLVANE_STANDIN_LISTEN_DELAY_MS", delay);
        manager.startAllServices();
        ASSERT_TRUE(balloonShows(PortText, 12000)) << balloonTexts().join(QLatin1Char('|')).toStdString() << log.dump();
        EXPECT_TRUE(log.has(el::Level::Error, "Tolvane Manager: TolvaneService could not listen: port 16357 is held by "
                                              "another program"))
            << log.dump();
        if (std::string(delay) == "0")
            saveBalloon("service-port-warning");
        pause(1500);
        EXPECT_FALSE(log.has("Tolvane Manager: Started all services successfully")) << log.dump();
        EXPECT_FALSE(log.has("Tolvane Manager: Starting TolvaneService again"));
        EXPECT_FALSE(balloonTexts().contains(MissingText));
        EXPECT_TRUE(runningServices().isEmpty());
    }
}

// The service ends with its own status when another process kept its local TLS folder locked:
// the user is told which process, and the service is not started again into the same wait.
TEST_F(ManagerServiceWatch, AServiceWhoseTlsFolderAnotherProcessKeepsIsWarnedAboutAndNotRestarted)
{
    tolvane::test::TempDir data;
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data.path()));
    const QString tlsFolder = QString::fromStdString(data.path()) + QStringLiteral("/tolvane-service-macosx/LocalTLS");
    ASSERT_TRUE(QDir().mkpath(tlsFolder));
    tolvane::test::FileLockHolder holder(tlsFolder.toStdString(), 600000);
    ASSERT_TRUE(holder.holding());
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
    // Gone before the holder: a stopped holder could not let go.
    const struct Continued {
        pid_t pid;
        ~Continued() { ::kill(pid, SIGCONT); }
    } continued{holder.pid()};
    ASSERT_TRUE(waitFor([&] {
        const QByteArray stat = tolvane::test::readFile("/proc/" + std::to_string(holder.pid()) + "/stat");
        return stat.contains(") T ");
    }));
    qputenv("TOLVANE_STANDIN_EXIT_CODE", "4");
    manager.startAllServices();
    // The holder is a fork of this test program.
    const QString text = QStringLiteral("Tolvane Servisi başlatılamadı: yerel TLS klasörünü %1 numaralı işlem "
                                        "(tolvane-manager-gui-tests, durdurulmuş) kilitli tutuyor. O işlem sona "
                                        "erince uygulamalar menüsünden Tolvane'yi seçerek servisi yeniden başlatın.")
                             .arg(holder.pid());
    ASSERT_TRUE(balloonShows(text, 12000)) << balloonTexts().join(QLatin1Char('|')).toStdString() << log.dump();
    saveBalloon("service-tls-folder-locked-warning");
    EXPECT_TRUE(log.has(el::Level::Error, "Tolvane Manager: TolvaneService could not start: its local TLS folder is "
                                          "locked by process " + std::to_string(holder.pid()) +
                                              " (tolvane-manager-gui-tests), stopped"))
        << log.dump();
    pause(1500);
    EXPECT_FALSE(log.has("Tolvane Manager: Starting TolvaneService again")) << log.dump();
    EXPECT_FALSE(balloonTexts().contains(RestartedText));
    EXPECT_TRUE(runningServices().isEmpty());
}

// A service the machine's dispatcher refused for its version ends with its own status: beside the
// tray's warning, the readiness window names the dispatcher's state as refusing this version and
// the service's rows say why it does not run. A later start that the dispatcher does not refuse
// names it running again.
TEST_F(ManagerServiceWatch, TheReadinessWindowSaysTheDispatcherRefusedThisVersion)
{
    const QString refusedState = QStringLiteral(
        "Bilgisayarın bağlantı noktası dağıtıcısı bu Tolvane sürümünü reddetti: bilgisayara daha yeni bir Tolvane "
        "kuruldu. Tolvane'yi yeniden başlatın.");
    const QString runningState = QStringLiteral(
        "16357 numaralı bağlantı noktasını bilgisayarın dağıtıcısı tutuyor: her kullanıcının bağlantısı kendi "
        "servisine iletilir.");
    const QString refusedReason =
        QStringLiteral("Tolvane Servisi başlatılamadı: bilgisayarın bağlantı noktası dağıtıcısı bu sürümü reddetti.");
    const std::string registration = folder.file("register");
    tolvane::test::makeSocketFile(registration);
    qputenv("TOLVANE_TEST_REGISTER_SOCKET", QByteArray::fromStdString(registration));
    qputenv("TOLVANE_STANDIN_EXIT_CODE", "5");
    manager.startAllServices();
    ASSERT_TRUE(balloonShows(QStringLiteral("Bu bilgisayara daha yeni bir Tolvane kuruldu: Tolvane'yi yeniden "
                                            "başlatın.")))
        << balloonTexts().join(QLatin1Char('|')).toStdString() << log.dump();

    // The window's state and its rows' reasons, once its check has shown them.
    const auto shown = [] {
        std::pair<QString, QStringList> seen;
        TolvaneDiagnoze *window = tolvane::test::shownWindows<TolvaneDiagnoze>().value(0);
        QLabel *state = nullptr;
        EXPECT_TRUE(waitFor([&] { return window && (state = window->findChild<QLabel *>("dispatcherState")); },
                            30000));
        if (!state)
            return seen;
        seen.first = state->text();
        for (QWidget *row : window->findChildren<QWidget *>(QStringLiteral("statusRow"))) {
            auto *reason = row->findChild<QLabel *>(QStringLiteral("statusReason"));
            seen.second << (reason ? reason->text() : QString());
        }
        return seen;
    };
    manager.showDiagnozeForm();
    const auto refused = shown();
    EXPECT_EQ(refused.first, refusedState);
    EXPECT_EQ(refused.second, (QStringList{QString(), QString(), refusedReason, refusedReason}));
    tolvane::test::saveWindow("window-diagnoze-dispatcher-refused", tolvane::test::shownWindows<TolvaneDiagnoze>().value(0));

    qunsetenv("TOLVANE_STANDIN_EXIT_CODE");
    QFile::remove(pidFile);
    manager.startAllServices();
    ASSERT_NE(waitForService(), 0) << log.dump();
    manager.showDiagnozeForm();
    EXPECT_EQ(shown().first, runningState);
    qunsetenv("TOLVANE_TEST_REGISTER_SOCKET");
}

// The tray's "Servisi Yeniden Başlat" ends the running service by its process id and starts
// another, which is not a restart after a crash; a service that gave up starts again too.
TEST_F(ManagerServiceWatch, TheTraysRestartEndsTheServiceAndStartsAnother)
{
    QAction *restart = nullptr;
    for (QAction *action : manager.findChild<QMenu *>()->actions()) {
        if (action->text() == QStringLiteral("Servisi Yeniden Başlat"))
            restart = action;
    }
    ASSERT_NE(restart, nullptr);
    // Ignoring SIGTERM, as a service whose threads are stuck may: it is killed.
    for (const bool ignoresTerm : {false, true}) {
        SCOPED_TRACE(ignoresTerm);
        if (ignoresTerm)
            qputenv("TOLVANE_STANDIN_IGNORE_TERM", "1");
        manager.startAllServices();
        const pid_t first = waitForService();
        ASSERT_NE(first, 0) << log.dump();
        ASSERT_TRUE(QFile::remove(pidFile));
        log.clear();
        restart->trigger();
        const pid_t second = waitForService();
        ASSERT_NE(second, 0) << log.dump();
        EXPECT_NE(second, first);
        EXPECT_TRUE(waitFor([&] { return runningServices() == QVector<pid_t>{second}; }));
        pause(1500);
        EXPECT_EQ(runningServices(), QVector<pid_t>{second});
        EXPECT_FALSE(log.has("Tolvane Manager: Starting TolvaneService again")) << log.dump();
        EXPECT_FALSE(balloonTexts().contains(RestartedText));
        qunsetenv("TOLVANE_STANDIN_IGNORE_TERM");
        ASSERT_TRUE(QFile::remove(pidFile));
    }
    // Once no service runs (one that gave up or could not start): the entry starts one.
    velk::platform::endProcessesByExecutable(velk::platform::serviceExecutablePath(), 500);
    ASSERT_TRUE(waitFor([&] { return runningServices().isEmpty(); }));
    restart->trigger();
    EXPECT_NE(waitForService(), 0) << log.dump();
}

TEST_F(ManagerServiceWatch, AServiceThatEndsRightAfterItsStartIsACrashCountedByTheSameBudget)
{
    // Each copy ends at once after writing its pid: the program is there, it crashed.
    const struct {
        const char *what;
        const char *variable;
        const char *value;
        const char *endLog; // the exit code the manager reports
    } cases[] = {
        {"by a signal", "TOLVANE_STANDIN_END_SIGNAL", "11", "TolvaneService ended unexpectedly with code 11 (ended by a signal)"},
        {"with status 1", "TOLVANE_STANDIN_EXIT_CODE", "1", "TolvaneService ended unexpectedly with code 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        qputenv(c.variable, c.value);
        manager.startAllServices();
        EXPECT_TRUE(waitFor([&] { return log.has(el::Level::Error, std::string("Tolvane Manager: TolvaneService ended 4 "
                                                                               "times within 5 minutes; it is not started "
                                                                               "again until Tolvane is restarted")); },
                            30000))
            << log.dump();
        pause(1500);
        qunsetenv(c.variable);
        EXPECT_EQ(log.count(std::string("Tolvane Manager: ") + c.endLog), 4) << log.dump();
        EXPECT_EQ(log.countContaining("Tolvane Manager: The service ended right after its start"), 4);
        EXPECT_EQ(log.count("Tolvane Manager: Starting TolvaneService again"), 3);
        EXPECT_EQ(log.count("Tolvane Manager: Tray warning: " + RestartedText.toStdString()), 3);
        EXPECT_EQ(log.count("Tolvane Manager: Tray warning: " + GaveUpText.toStdString()), 1);
        EXPECT_EQ(log.countContaining(MissingText.toStdString()), 0);
        EXPECT_TRUE(balloonShows(GaveUpText)) << balloonTexts().join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(runningServices().isEmpty());
        ASSERT_TRUE(QFile::remove(pidFile)) << "no copy ran";
    }
}

TEST_F(ManagerServiceWatch, AHandedOverStartBringsBackAFailedServiceOnceAndNotDuringAStartUnderWay)
{
    // The last start failed: another program held the port.
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 16357)) << "port 16357 is taken: run inside a network namespace";
    qputenv("TOLVANE_STANDIN_PORT", "16357");
    manager.startAllServices();
    ASSERT_TRUE(balloonShows(PortText, 12000)) << log.dump();
    other.close();
    qunsetenv("TOLVANE_STANDIN_PORT");
    ASSERT_FALSE(QFile::exists(pidFile));

    // An old copy that ignores the polite end keeps the next start's worker busy for a while.
    const std::string oldPidFile = folder.file("old.pid");
    qunsetenv("TOLVANE_STANDIN_PID_FILE");
    auto old = tolvane::test::spawnStandIn(velk::platform::serviceExecutablePath(),
                                           {"TOLVANE_STANDIN_PID_FILE=" + oldPidFile, "TOLVANE_STANDIN_IGNORE_TERM=1"});
    qputenv("TOLVANE_STANDIN_PID_FILE", pidFile.toLocal8Bit());
    ASSERT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(oldPidFile)); }));

    // Hand-overs as a new start of the program makes them, wired as the program wires them.
    const QString busName = QStringLiteral("tolvane-restart-test.bus");
    SingleInstanceBus bus(busName);
    ASSERT_EQ(bus.start(QString()), SingleInstanceBus::Role::Primary);
    connectHandOvers(bus, manager);
    const QString message = QStringLiteral(R"({"cmd":"open-screen","screen":"pin-unblock"})");
    log.clear();
    ASSERT_EQ(SingleInstanceBus::send(busName, message), SingleInstanceBus::Delivery::Taken);
    ASSERT_TRUE(waitFor([&] { return log.has("Tolvane Manager: A new start of Tolvane starts the stopped service again"); }))
        << log.dump();
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(SingleInstanceBus::send(busName, message), SingleInstanceBus::Delivery::Taken);
    ASSERT_TRUE(waitFor([&] {
        return log.count("Tolvane Manager: A new start of Tolvane while the service starts: it is not started twice") == 2;
    })) << log.dump();
    int status = 0;
    ASSERT_FALSE(old.reaped(0)) << "the start was over before the second hand-over: nothing was tried";

    ASSERT_NE(waitForService(), 0) << log.dump();
    const pid_t service = pidIn(pidFile);
    ASSERT_TRUE(old.reaped(10000, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    pause(2000);
    EXPECT_EQ(runningServices(), QVector<pid_t>{service});
    EXPECT_EQ(log.count("Tolvane Manager: A new start of Tolvane starts the stopped service again"), 1);
    EXPECT_EQ(log.count("Tolvane Manager: Started all services successfully"), 1) << log.dump();

    // While it runs, a new start leaves it as it is.
    ASSERT_TRUE(QFile::remove(pidFile));
    ASSERT_EQ(SingleInstanceBus::send(busName, message), SingleInstanceBus::Delivery::Taken);
    ASSERT_TRUE(waitFor([&] { return log.countContaining("Received IPC message: ") == 4; })) << log.dump();
    pause(2000);
    EXPECT_FALSE(QFile::exists(pidFile)) << "the running service was started again";
    EXPECT_EQ(runningServices(), QVector<pid_t>{service});
    EXPECT_EQ(log.count("Tolvane Manager: A new start of Tolvane starts the stopped service again"), 1);
}

// The start's worker thread cannot be made: the start fails as the others do, with its record and
// warning, the worker goes, and a new start of Tolvane handed over later starts the service.
TEST_F(ManagerServiceWatch, AStartWhoseWorkerThreadCannotStartFailsAndTheNextStartRunsTheService)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    qputenv("TOLVANE_TEST_SERVICE_WORKER_UNSTARTABLE", "1");
    manager.startAllServices();
    qunsetenv("TOLVANE_TEST_SERVICE_WORKER_UNSTARTABLE");
    EXPECT_TRUE(log.has(el::Level::Error, "Tolvane Manager: The service's start could not begin: its worker thread "
                                          "did not start"))
        << log.dump();
    EXPECT_TRUE(balloonShows(NoThreadText)) << balloonTexts().join(QLatin1Char('|')).toStdString();
    saveBalloon("service-worker-unstartable-warning");
    EXPECT_TRUE(manager.findChildren<Action_StartServices *>().isEmpty()) << "the worker was kept";

    const QString busName = QStringLiteral("tolvane-worker-test.bus");
    SingleInstanceBus bus(busName);
    ASSERT_EQ(bus.start(QString()), SingleInstanceBus::Role::Primary);
    connectHandOvers(bus, manager);
    ASSERT_EQ(SingleInstanceBus::send(busName, QStringLiteral(R"({"cmd":"open-screen","screen":"pin-unblock"})")),
              SingleInstanceBus::Delivery::Taken);
    ASSERT_TRUE(waitFor([&] { return log.has("Tolvane Manager: A new start of Tolvane starts the stopped service again"); }))
        << log.dump();
    ASSERT_NE(waitForService(), 0) << log.dump();
    EXPECT_TRUE(waitFor([&] { return log.has("Tolvane Manager: Started all services successfully"); })) << log.dump();
#endif
}

} // namespace
