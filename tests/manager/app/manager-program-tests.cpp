// tolvane-management run as a user starts it: a copy of the program beside the service
// stand-in, its own home and runtime folder, on the X display.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "application-environment.h"
#include "test-support.h"
#include "velk-local-service.h"
#include "velk-logging.h"
#include "velk-platform-process.h"
#include "x11-windows.h"

namespace {

using tolvane::test::TempDir;
using tolvane::test::waitFor;
using tolvane::test::windowsOfProcess;
using tolvane::test::XWindowInfo;

const QString MissingWarning = QStringLiteral(
    "Tolvane Manager: Tray warning: Tolvane Servisi Yüklü değildir. Tolvane çalıştırılamamaktadır.");

class ManagerProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the program needs an X display (ctest gives it one of its own; by hand, tests/rig/display.sh start)";
        QDir().mkpath(path("bin"));
        QDir().mkpath(path("home"));
        QDir().mkpath(path("run"));
        ::chmod(QFile::encodeName(path("run")).constData(), 0700);
        ASSERT_TRUE(QFile::copy(QStringLiteral(TOLVANE_MANAGER_PROGRAM), program()));
    }
    void TearDown() override
    {
        for (QProcess *process : started) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(3000);
            }
            delete process;
        }
        velk::platform::endProcessesByExecutable(service(), 500);
    }

    QString path(const QString &relative) const { return QDir(QString::fromStdString(folder.path())).filePath(relative); }
    QString program() const { return path(QStringLiteral("bin/tolvane-management")); }
    QString service() const { return path(QStringLiteral("bin/tolvane-service-macosx")); }
    QString servicePidFile() const { return path(QStringLiteral("service.pid")); }
    QString log() const
    {
        return QString::fromUtf8(tolvane::test::readFile(
            path(QStringLiteral("home/Library/Logs/Tolvane/tolvane-management.log")).toStdString()));
    }
    bool logHas(const QString &text, int milliseconds = tolvane::test::PatientMs) const
    {
        return waitFor([&] { return QFile::exists(path(QStringLiteral("home/Library/Logs/Tolvane/tolvane-management.log"))) && log().contains(text); },
                       milliseconds);
    }
    void installService()
    {
        ASSERT_TRUE(tolvane::test::copyStandIn(service()));
    }

    QProcess *start(const QStringList &arguments, const QMap<QString, QString> &overrides = {})
    {
        auto *process = new QProcess();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
        environment.insert(QStringLiteral("TOLVANE_STANDIN_PID_FILE"), servicePidFile());
        for (auto it = overrides.begin(); it != overrides.end(); ++it)
            environment.insert(it.key(), it.value());
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(program(), arguments);
        started << process;
        EXPECT_TRUE(process->waitForStarted(tolvane::test::PatientMs));
        return process;
    }
    // Runs a start to its end; returns its exit code (-1 when it did not end in time).
    int runToEnd(const QStringList &arguments, int milliseconds = tolvane::test::PatientMs, QString *output = nullptr)
    {
        QProcess *process = start(arguments);
        if (!process->waitForFinished(milliseconds))
            return -1;
        if (output)
            *output = QString::fromLocal8Bit(process->readAll());
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    }
    QString socketPath() const { return path(QStringLiteral("run/com.tolvane.desktop.bus")); }
    int managersRunning() const
    {
        return tolvane::test::withoutForkedChildren(velk::platform::findProcessesByExecutable(program())).size();
    }
    // The viewable top-level windows of the process (the tray icon sits inside the tray's window).
    static QList<XWindowInfo> shownWindows(pid_t pid)
    {
        QList<XWindowInfo> shown;
        for (const XWindowInfo &window : windowsOfProcess(pid)) {
            if (window.topLevel && window.viewable)
                shown << window;
        }
        return shown;
    }

    TempDir folder;
    QList<QProcess *> started;
};

TEST_F(ManagerProgram, ASecondStartHandsItsMessageToThePrimaryAndEnds)
{
    installService();
    QProcess *primary = start({});
    ASSERT_TRUE(logHas(QStringLiteral("Tolvane Manager: Started all services successfully"))) << log().toStdString();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(servicePidFile()); })) << "the service was not started";
    EXPECT_TRUE(log().contains(QStringLiteral("--> macOS detected, starting Tolvane services automatically in hidden mode")));

    EXPECT_EQ(runToEnd({}), 0);
    EXPECT_TRUE(logHas(QStringLiteral("SingleInstanceBus Received IPC message: {\"cmd\":\"show\",\"ts\":")));
    EXPECT_TRUE(log().contains(QStringLiteral("Primary instance detected via IPC. Exiting.")));

    EXPECT_EQ(runToEnd({QStringLiteral("--cmd"), QStringLiteral("{\"cmd\":\"open-screen\",\"screen\":\"desktop-mode\"}")}), 0);
    EXPECT_TRUE(logHas(QStringLiteral("Received IPC message: {\"cmd\":\"open-screen\",\"screen\":\"desktop-mode\"}")));
    EXPECT_TRUE(logHas(QStringLiteral("Tolvane Manager: Showing wizard form")));
    EXPECT_EQ(primary->state(), QProcess::Running);

    primary->terminate();
    ASSERT_TRUE(primary->waitForFinished(5000));
}

// The port is free when nothing listens on it: a listener of our own binds it.
bool servicePortFree()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(velk::localservice::SERVICE_PORT));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                      ::listen(probe, 1) == 0;
    ::close(probe);
    return free;
}

// The port held by another user's program: the balloon names that user, and names Tolvane only
// when that user runs a process of the service's name. That user has no passwd entry here: its
// number stands for its name.
TEST_F(ManagerProgram, APortHeldByAnotherUserNamesThatUser)
{
    installService();
    const struct {
        const char *listener; // the program file the other user's listener runs
        QString warning;
        QString record;
    } rows[] = {
        {"tolvane-service-macosx",
         QStringLiteral("Tolvane Manager: Tray warning: Tolvane Servisi başlatılamadı: 16357 numaralı bağlantı noktası "
                        "61003 kullanıcısının Tolvane uygulaması tarafından kullanılıyor. 61003 Tolvane'yi ya da "
                        "oturumunu kapattığında servis burada kendiliğinden başlar."),
         QStringLiteral("127.0.0.1:16357 is held by Tolvane or another program of user 61003")},
        {"other-listener",
         QStringLiteral("Tolvane Manager: Tray warning: Tolvane Servisi başlatılamadı: 16357 numaralı bağlantı noktası "
                        "61003 kullanıcısının bir programı tarafından kullanılıyor. Bağlantı noktası boşalınca "
                        "servis burada kendiliğinden başlar."),
         QStringLiteral("127.0.0.1:16357 is held by a program of user 61003")},
    };
    // A folder the other user can walk into and run from.
    char shared[] = "/tmp/tolvane-holder-XXXXXX";
    ASSERT_NE(::mkdtemp(shared), nullptr);
    ::chmod(shared, 0755);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.listener);
        const QString program = QDir(QString::fromLatin1(shared)).filePath(QLatin1String(row.listener));
        ASSERT_TRUE(tolvane::test::copyStandIn(program));
        ::chmod(QFile::encodeName(program).constData(), 0755);
        QProcess holder;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOLVANE_STANDIN_PORT"), QString::number(velk::localservice::SERVICE_PORT));
        holder.setProcessEnvironment(environment);
        holder.setStandardOutputFile(QProcess::nullDevice());
        holder.setStandardErrorFile(QProcess::nullDevice());
        holder.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=61003"), QStringLiteral("--regid=61003"),
                                                 QStringLiteral("--clear-groups"), program});
        ASSERT_TRUE(waitFor([] { return !servicePortFree(); })) << "the other user's listener did not listen";

        QFile::remove(path(QStringLiteral("home/Library/Logs/Tolvane/tolvane-management.log")));
        QProcess *manager = start({}, {{QStringLiteral("TOLVANE_STANDIN_PORT"), QString::number(velk::localservice::SERVICE_PORT)}});
        EXPECT_TRUE(logHas(row.warning, tolvane::test::PatientMs)) << log().toStdString();
        EXPECT_TRUE(log().contains(row.record)) << log().toStdString();
        EXPECT_EQ(manager->state(), QProcess::Running);
        manager->kill();
        manager->waitForFinished(tolvane::test::PatientMs);
        holder.kill();
        holder.waitForFinished(tolvane::test::PatientMs);
        QFile::remove(program);
    }
    ::rmdir(shared);
}

// Whether the process has been sent its end, by the kernel's account: gone or a zombie, on its
// way out, or SIGTERM waiting for it. A fatal signal stays in its pending set until it is reaped.
bool sentItsEnd(pid_t pid)
{
    // Reaped between the reads: gone.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    const QByteArray statusText = status.open(QIODevice::ReadOnly) ? status.readAll() : QByteArray();
    if (statusText.isEmpty())
        return true;
    quint64 pending = 0;
    for (const QByteArray &line : statusText.split('\n')) {
        if (line.startsWith("State:") && (line.contains("zombie") || line.contains("dead")))
            return true;
        if (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:"))
            pending |= line.mid(7).trimmed().toULongLong(nullptr, 16);
    }
    if ((pending & (1ULL << (SIGTERM - 1))) != 0 || (pending & (1ULL << (SIGKILL - 1))) != 0)
        return true;
    // PF_EXITING in the flags of /proc/<pid>/stat, the ninth field (after the name, which may
    // hold blanks).
    QFile statFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const QByteArray stat = statFile.open(QIODevice::ReadOnly) ? statFile.readAll() : QByteArray();
    if (stat.isEmpty())
        return true;
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    constexpr quint64 exiting = 0x4;
    return fields.size() > 6 && (fields.at(6).toULongLong() & exiting) != 0;
}

// However the session ends the manager, the service it started goes too and frees the port that
// every user's pages reach. The service is sent its end with the manager's: by the time the
// manager is seen ended, whatever the machine's pace.
TEST_F(ManagerProgram, TheSessionsEndOfTheManagerEndsItsServiceAndFreesThePort)
{
    installService();
    const QString display = QStringLiteral(":77");
    const QString displaySocket = QStringLiteral("/tmp/.X11-unix/X77");
    const struct {
        const char *what;
        int signal; // sent to the manager; 0: its display ends instead
    } ends[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"the display's end", 0}};
    for (const auto &end : ends) {
        SCOPED_TRACE(end.what);
        QFile::remove(servicePidFile());
        // A display of this case's own, ended under the manager as a session's end does.
        QProcess xserver;
        QMap<QString, QString> overrides{{QStringLiteral("TOLVANE_STANDIN_PORT"), QString::number(velk::localservice::SERVICE_PORT)}};
        if (end.signal == 0) {
            xserver.start(QStringLiteral("Xvfb"), {display, QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                   QStringLiteral("-nolock"), QStringLiteral("-screen"), QStringLiteral("0"),
                                                   QStringLiteral("640x480x24")});
            ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(displaySocket); })) << "Xvfb did not start";
            overrides.insert(QStringLiteral("DISPLAY"), display);
        }
        QProcess *manager = start({}, overrides);
        ASSERT_TRUE(waitFor([&] { return QFile::exists(servicePidFile()); })) << log().toStdString();
        const pid_t servicePid = pid_t(tolvane::test::readFile(servicePidFile().toStdString()).trimmed().toInt());
        ASSERT_FALSE(servicePortFree());
        if (end.signal != 0) {
            ::kill(pid_t(manager->processId()), end.signal);
        } else {
            xserver.terminate();
            EXPECT_TRUE(xserver.waitForFinished(tolvane::test::PatientMs));
        }
        EXPECT_TRUE(manager->waitForFinished(tolvane::test::PatientMs)) << "the manager did not end";
        EXPECT_TRUE(sentItsEnd(servicePid)) << "the service outlives its manager";
        EXPECT_TRUE(waitFor([&] { return !velk::platform::findProcessesByExecutable(service()).contains(servicePid); }))
            << "the service still runs";
        EXPECT_TRUE(waitFor([] { return servicePortFree(); })) << "the port is still held";
        velk::platform::endProcessesByExecutable(service(), 500);
    }
}

TEST_F(ManagerProgram, AStartEndsAnOldServiceCopyAndStartsItsOwn)
{
    installService();
    QProcess old;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOLVANE_STANDIN_PID_FILE"), path(QStringLiteral("old.pid")));
    old.setProcessEnvironment(environment);
    old.start(service(), QStringList());
    ASSERT_TRUE(waitFor([&] { return QFile::exists(path(QStringLiteral("old.pid"))); }));

    start({});
    ASSERT_TRUE(waitFor([&] { return QFile::exists(servicePidFile()); })) << log().toStdString();
    EXPECT_TRUE(waitFor([&] { return old.state() == QProcess::NotRunning; })) << "the old copy still runs";
    EXPECT_EQ(old.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(velk::platform::findProcessesByExecutable(service()).size(), 1);
}

TEST_F(ManagerProgram, WithoutTheServiceTheStartIsLoggedAsFailedAndTheProgramRuns)
{
    QProcess *primary = start({});
    ASSERT_TRUE(logHas(QStringLiteral("Tolvane Manager: Started all services successfully"))) << log().toStdString();
    const QString text = log();
    EXPECT_TRUE(text.contains(QStringLiteral("ERROR [default] TolvaneService application cannot be found at ") + service()));
    EXPECT_TRUE(text.contains(QStringLiteral("Tolvane Manager: Connectivity status is 1\n")));
    EXPECT_TRUE(logHas(MissingWarning)) << log().toStdString();
    EXPECT_EQ(primary->state(), QProcess::Running);
}

TEST_F(ManagerProgram, AServiceThatCannotRunIsLoggedAsAnErrorAndNeverAsStarted)
{
    const struct {
        const char *what;
        QByteArray content;
        QFile::Permissions permissions;
        QString error;
        bool ran; // a process existed for a moment
        QString warning;
    } cases[] = {
        {"not executable", "#!/bin/sh\nsleep 60\n", QFile::ReadOwner | QFile::WriteOwner,
         QStringLiteral("ERROR [default] Tolvane Manager: The service at ") + service() + QStringLiteral(" failed (error 0)"), false,
         MissingWarning},
        {"no program", "\x7f" "ELF broken", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner,
         QStringLiteral("ERROR [default] Tolvane Manager: The service at ") + service() + QStringLiteral(" failed (error 0)"), false,
         MissingWarning},
        {"ends at once", "#!/bin/sh\nexit 3\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner,
         QStringLiteral("ERROR [default] Tolvane Manager: The service ended right after its start, with code 3"), true,
         QStringLiteral("Tolvane Manager: Tray warning: Tolvane Servisi başlatılamadı: 16357 numaralı bağlantı noktası "
                        "başka bir program tarafından kullanılıyor. Bağlantı noktası boşalınca servis burada "
                        "kendiliğinden başlar.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path(QStringLiteral("home/Library/Logs/Tolvane/tolvane-management.log")));
        QFile file(service());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.content);
        file.close();
        ASSERT_TRUE(file.setPermissions(c.permissions));
        QProcess *manager = start({});
        EXPECT_TRUE(logHas(c.error)) << log().toStdString();
        EXPECT_EQ(log().contains(QStringLiteral("Tolvane Manager: Started TolvaneService (pid ")), c.ran) << log().toStdString();
        EXPECT_TRUE(logHas(c.warning)) << log().toStdString();
        EXPECT_EQ(manager->state(), QProcess::Running);
        manager->kill();
        manager->waitForFinished(3000);
    }
}

TEST_F(ManagerProgram, AStartAfterTheManagerGaveUpOnTheServiceBringsItBackWithAFreshRestartBudget)
{
    installService();
    const pid_t manager = pid_t(start({}, {{QStringLiteral("TOLVANE_STANDIN_PORT"), QStringLiteral("16357")}})->processId());
    // Kills the copy that serves now; returns its pid (0 when none came).
    const auto killService = [&] {
        if (!waitFor([&] { return QFile::exists(servicePidFile()); }, 15000))
            return pid_t(0);
        const pid_t pid = pid_t(tolvane::test::readFile(servicePidFile().toStdString()).trimmed().toInt());
        EXPECT_TRUE(QFile::remove(servicePidFile()));
        EXPECT_EQ(::kill(pid, SIGKILL), 0);
        return pid;
    };
    for (int end = 1; end <= 4; ++end) {
        SCOPED_TRACE(end);
        ASSERT_NE(killService(), 0) << "the service was not started again: " << log().toStdString();
    }
    ASSERT_TRUE(logHas(QStringLiteral("Tolvane Manager: Tray warning: Tolvane Servisi beş dakika içinde dört kez kapandı; "
                                      "yeniden başlatılmayacak. Tolvane'yi yeniden başlatın."),
                       15000))
        << log().toStdString();
    waitFor([] { return false; }, 1500);
    ASSERT_FALSE(QFile::exists(servicePidFile()));
    ASSERT_TRUE(velk::platform::findProcessesByExecutable(service()).isEmpty());

    // As the warning says: start Tolvane again.
    EXPECT_EQ(runToEnd({}), 0);
    ASSERT_TRUE(waitFor([&] { return QFile::exists(servicePidFile()); })) << log().toStdString();
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), 16357);
    EXPECT_TRUE(client.waitForConnected(5000)) << "the service does not serve";
    // Closed first from this side: the service's port is left free of lingering connections.
    client.abort();
    EXPECT_EQ(velk::platform::findProcessesByExecutable(service()).size(), 1);
    EXPECT_EQ(managersRunning(), 1);
    EXPECT_TRUE(log().contains(QStringLiteral("Tolvane Manager: A new start of Tolvane starts the stopped service again")));
    std::string output;
    EXPECT_EQ(tolvane::test::runCommand("import -window root " +
                                            tolvane::test::shellQuote(tolvane::test::screenshotPath("manager-start-after-give-up")),
                                        &output),
              0)
        << output;

    // Its next crash is restarted again: the ends before the new start no longer count.
    ASSERT_NE(killService(), 0);
    EXPECT_TRUE(waitFor([&] { return QFile::exists(servicePidFile()); })) << log().toStdString();
    EXPECT_EQ(log().count(QStringLiteral("Tolvane Manager: Starting TolvaneService again")), 4);
    EXPECT_EQ(::kill(manager, 0), 0);
}

TEST_F(ManagerProgram, WithoutASystemTrayItSaysSoInItsLog)
{
    installService();
    // The offscreen platform has no tray.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QProcess *manager = start({});
    qunsetenv("QT_QPA_PLATFORM");
    EXPECT_TRUE(logHas(QStringLiteral("WARNING [default] Tolvane Manager: No system tray is available"))) << log().toStdString();
    EXPECT_EQ(manager->state(), QProcess::Running);
}

TEST_F(ManagerProgram, ASecondStartBringsUpTheManagersWindowOnceAndClosingItLeavesTheManagerRunning)
{
    // With the service in place no tray warning shows a window of its own.
    installService();
    QProcess *primary = start({});
    ASSERT_TRUE(logHas(QStringLiteral("Tolvane Manager: Started all services successfully"))) << log().toStdString();
    const pid_t pid = pid_t(primary->processId());
    ASSERT_TRUE(waitFor([&] { return QFile::exists(servicePidFile()); })) << "the service was not started";
    EXPECT_TRUE(shownWindows(pid).isEmpty()) << "a window before any start asked for one";

    // The plain second start (the menu entry's) opens the manager's own window, not the
    // certificate wizard (its form's 1100x660).
    EXPECT_EQ(runToEnd({}), 0);
    QList<XWindowInfo> shown;
    ASSERT_TRUE(waitFor([&] { return !(shown = shownWindows(pid)).isEmpty(); })) << "no window shown";
    waitFor([] { return false; }, 500);
    shown = shownWindows(pid);
    ASSERT_EQ(shown.size(), 1);
    const XWindowInfo window = shown.first();
    EXPECT_NE(window.size, QSize(1100, 660));
    EXPECT_EQ(log().count(QStringLiteral("Showing the manager's window")), 1) << log().toStdString();
    EXPECT_EQ(managersRunning(), 1);
    std::string output;
    EXPECT_EQ(tolvane::test::runCommand("import -window root " +
                                            tolvane::test::shellQuote(tolvane::test::screenshotPath("manager-second-start")),
                                        &output),
              0)
        << output;

    // Further "show" messages, and a screen nobody knows, bring up that same window.
    EXPECT_EQ(runToEnd({}), 0);
    EXPECT_EQ(runToEnd({QStringLiteral("--cmd"), QStringLiteral("{\"cmd\":\"open-screen\",\"screen\":\"nowhere\"}")}), 0);
    ASSERT_TRUE(logHas(QStringLiteral("Received IPC message: {\"cmd\":\"open-screen\",\"screen\":\"nowhere\"}")));
    // Handled on the program's own thread after the bus logged it.
    EXPECT_TRUE(waitFor([&] { return log().count(QStringLiteral("Showing the manager's window")) == 3; }))
        << log().toStdString();
    waitFor([] { return false; }, 500);
    shown = shownWindows(pid);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown.first().id, window.id) << "another window took its place";

    ASSERT_TRUE(tolvane::test::closeAsWindowManager(window.id));
    EXPECT_TRUE(waitFor([&] { return shownWindows(pid).isEmpty(); })) << "the window did not close";

    waitFor([] { return false; }, 1500);
    ASSERT_EQ(primary->state(), QProcess::Running) << "the manager ended with its window";
    bool trayIcon = false;
    for (const XWindowInfo &each : windowsOfProcess(pid))
        trayIcon = trayIcon || (each.viewable && !each.topLevel);
    EXPECT_TRUE(trayIcon) << "the tray icon is gone";

    // Once closed, the next start opens it again.
    EXPECT_EQ(runToEnd({}), 0);
    EXPECT_TRUE(waitFor([&] { return shownWindows(pid).size() == 1; }));
}

// A normal start, first or second, prints nothing on its terminal: the log file's path, the TLS
// library's lines and the toolkit's messages are in the log. The help says what --cmd takes.
TEST_F(ManagerProgram, TheTerminalGetsNothingOfANormalStartAndTheHelpSaysWhatTheCommandIs)
{
    installService();
    QProcess *primary = start({});
    ASSERT_TRUE(logHas(QStringLiteral("Tolvane Manager: Started all services successfully"))) << log().toStdString();
    // The card monitor's start, told through the toolkit's messages.
    ASSERT_TRUE(logHas(QStringLiteral("Bootstrap completed"))) << log().toStdString();
    QString output;
    EXPECT_EQ(runToEnd({}, tolvane::test::PatientMs, &output), 0);
    EXPECT_EQ(output.toStdString(), "");
    primary->terminate();
    ASSERT_TRUE(primary->waitForFinished(tolvane::test::PatientMs));
    EXPECT_EQ(QString::fromLocal8Bit(primary->readAll()).toStdString(), "");
    EXPECT_TRUE(log().contains(QStringLiteral("Log file path: ") + path(QStringLiteral("home/Library/Logs/Tolvane/tolvane-management.log"))))
        << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("OPENSSL_VERSION_TEXT: OpenSSL 3"))) << log().toStdString();

    EXPECT_EQ(runToEnd({QStringLiteral("--help")}, tolvane::test::PatientMs, &output), 0);
    EXPECT_FALSE(output.contains(QStringLiteral("Command JSON"))) << output.toStdString();
    EXPECT_TRUE(output.simplified().contains(QStringLiteral("--cmd <json> A command for the running Tolvane, as JSON: "
                                                            "{\"cmd\":\"show\"} opens its window")))
        << output.toStdString();
}

TEST_F(ManagerProgram, AListenerThatNeverReadsEndsTheStartWithOne)
{
    // A frozen primary, or any program that listens at the name and never takes the message.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(socketPath()).constData(), sizeof address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    QString output;
    EXPECT_EQ(runToEnd({}, tolvane::test::PatientMs, &output), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("did not take the message"))) << output.toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("Not started: The running instance at ") + socketPath())) << log().toStdString();
    EXPECT_FALSE(log().contains(QStringLiteral("Primary instance detected via IPC. Exiting.")));
    EXPECT_EQ(managersRunning(), 0);
    ::close(listener);
}

TEST_F(ManagerProgram, WhatIsNotASocketAtTheBusPathIsLeftAndEveryStartEndsWithOne)
{
    const struct {
        const char *what;
        bool folder;
    } cases[] = {{"a folder", true}, {"a regular file", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.folder) {
            ASSERT_TRUE(QDir().mkpath(socketPath() + QStringLiteral("/inside")));
        } else {
            tolvane::test::writeFile(socketPath().toStdString(), "not a socket\n");
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            QString output;
            EXPECT_EQ(runToEnd({}, tolvane::test::PatientMs, &output), 1) << output.toStdString();
            EXPECT_TRUE(output.contains(socketPath() + QStringLiteral(" is in the way of the bus socket and is not a socket: it must be removed")))
                << output.toStdString();
            EXPECT_EQ(managersRunning(), 0);
        }
        if (c.folder) {
            EXPECT_TRUE(QFileInfo(socketPath() + QStringLiteral("/inside")).isDir());
            EXPECT_TRUE(QDir(socketPath()).removeRecursively());
        } else {
            EXPECT_EQ(tolvane::test::readFile(socketPath().toStdString()), QByteArray("not a socket\n"));
            EXPECT_TRUE(QFile::remove(socketPath()));
        }
    }
}

TEST_F(ManagerProgram, ASharedRuntimeFolderIsLeftAsItIs)
{
    const QString shared = path(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(shared));
    tolvane::test::writeFile((shared + QStringLiteral("/someone-else")).toStdString(), "theirs");
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);

    QProcess *manager = start({}, {{QStringLiteral("XDG_RUNTIME_DIR"), shared}});
    ASSERT_TRUE(logHas(QStringLiteral("Tolvane Manager: Started all services successfully"))) << log().toStdString();
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(shared).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    EXPECT_EQ(tolvane::test::readFile((shared + QStringLiteral("/someone-else")).toStdString()), QByteArray("theirs"));
    EXPECT_EQ(QDir(shared).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList{QStringLiteral("someone-else")});
    EXPECT_EQ(manager->state(), QProcess::Running);
    // Its socket is in a folder of its own.
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("home/.tolvane-runtime/com.tolvane.desktop.bus"))));
}

TEST_F(ManagerProgram, AStartHeldBeforeListeningIsWaitedForAndTakesTheOtherStartsMessage)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    // The first start holds its turn at the name and has not listened yet.
    const QString hold = path(QStringLiteral("hold"));
    QProcess *first = start({}, {{QStringLiteral("TOLVANE_TEST_BUS_HOLD"), hold}});
    ASSERT_TRUE(waitFor([&] { return QFile::exists(hold); })) << log().toStdString();
    const QString message = QStringLiteral("{\"cmd\":\"open-screen\",\"screen\":\"desktop-mode\"}");
    QProcess *second = start({QStringLiteral("--cmd"), message});
    waitFor([] { return false; }, 1000);
    EXPECT_EQ(second->state(), QProcess::Running) << "it did not wait for the first start's turn";
    EXPECT_FALSE(QFileInfo::exists(socketPath())) << "it listened during the first start's turn";

    ASSERT_TRUE(QFile::remove(hold));
    ASSERT_TRUE(second->waitForFinished(8000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(logHas(QStringLiteral("Received IPC message: ") + message)) << log().toStdString();
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(managersRunning(), 1);
#endif
}

TEST_F(ManagerProgram, TwoStartsAtTheSameMomentLeaveOneManager)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        QProcess *first = start({});
        QProcess *second = start({});
        // The one that is not primary hands its message over and ends (after its turn at the
        // name and one hand-over at most).
        const bool oneEnded = waitFor([&] {
            return first->state() == QProcess::NotRunning || second->state() == QProcess::NotRunning;
        });
        EXPECT_TRUE(oneEnded) << "two managers run";
        if (oneEnded) {
            QProcess *ended = first->state() == QProcess::NotRunning ? first : second;
            QProcess *primary = ended == first ? second : first;
            EXPECT_EQ(ended->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(ended->exitCode(), 0);
            waitFor([] { return false; }, 300);
            EXPECT_EQ(primary->state(), QProcess::Running);
            EXPECT_EQ(managersRunning(), 1);
        }
        for (QProcess *process : {first, second}) {
            process->kill();
            process->waitForFinished(3000);
        }
        if (HasFailure())
            break;
    }
}

TEST_F(ManagerProgram, StartWordsAreTrimmedAndCaseBlindAndOpenTheWizardOnce)
{
    start({QStringLiteral("INSTALLATION-MODE"), QStringLiteral("  desktop-mode "), QStringLiteral("service")});
    ASSERT_TRUE(logHas(QStringLiteral("--> macOS detected, starting Tolvane services automatically\n"))) << log().toStdString();
    const QString text = log();
    EXPECT_EQ(text.count(QStringLiteral("--> Starting Tolvane Management in installation-mode")), 1);
    EXPECT_EQ(text.count(QStringLiteral("desktop-mode\n")), 0);
    EXPECT_EQ(text.count(QStringLiteral("Tolvane Manager: Showing wizard form")), 1);
}

TEST_F(ManagerProgram, HelpAndBadOptionsEndBeforeTheBus)
{
    EXPECT_EQ(runToEnd({QStringLiteral("--help")}), 0);
    EXPECT_NE(runToEnd({QStringLiteral("--no-such-option")}), 0);
    EXPECT_NE(runToEnd({QStringLiteral("--cmd")}), 0);
    EXPECT_FALSE(log().contains(QStringLiteral("SingleInstanceBus")));
}

// Another program of the user's holds the log's roll lock while the bus's records pass the
// log's bound: the bus takes every message and the program's own thread goes on (a message
// brings up its wizard), the file stays within twice the bound and one check's records, and the
// roll comes once the lock is free.
TEST_F(ManagerProgram, ALockHeldByAnotherProcessStopsNeitherTheBusNorTheProgramNorTheBound)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    constexpr std::uint64_t bound = 128 * 1024;
    installService();
    QProcess *manager = start({}, {{QStringLiteral("TOLVANE_TEST_LOG_BOUND"), QString::number(bound)}});
    ASSERT_TRUE(logHas(QStringLiteral("Tolvane Manager: Started all services successfully"))) << log().toStdString();
    const std::string logPath = path(QStringLiteral("home/Library/Logs/Tolvane/tolvane-management.log")).toStdString();
    tolvane::test::FileLockHolder holder(logPath + ".lock", 600000);
    ASSERT_TRUE(holder.holding());

    // A message as a second start sends it: taken once the bus closes the connection.
    const auto sent = [&](const QByteArray &message) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(socketPath()).constData(), sizeof address.sun_path);
        bool taken = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     ::send(fd, message.constData(), size_t(message.size()), MSG_NOSIGNAL) == message.size() &&
                     ::shutdown(fd, SHUT_WR) == 0;
        pollfd entry{fd, POLLIN, 0};
        char byte;
        taken = taken && ::poll(&entry, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
        ::close(fd);
        return taken;
    };
    // No command: each is one record of about 1 KiB. Three bounds' worth.
    const auto message = [](int n) { return QByteArray(1000, 'm') + "-" + QByteArray::number(n); };
    const int messages = int(3 * bound / 1000);
    for (int n = 0; n < messages; ++n)
        ASSERT_TRUE(sent(message(n))) << "message " << n << " not taken";
    EXPECT_EQ(runToEnd({QStringLiteral("--cmd"), QStringLiteral("{\"cmd\":\"open-screen\",\"screen\":\"desktop-mode\"}")}), 0);
    EXPECT_TRUE(waitFor([&] { return !shownWindows(pid_t(manager->processId())).isEmpty(); }))
        << "the program's thread did not bring up the wizard";
    const std::uint64_t most = 2 * bound + velk::logging::LOG_CHECK_BYTES + 4096;
    EXPECT_LE(QFileInfo(QString::fromStdString(logPath)).size(), qint64(most));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(logPath + ".1"))) << "rolled under the lock";
    ASSERT_TRUE(holder.release()) << "the manager waited for the lock";

    // Within one check's records after the lock is free.
    int n = messages;
    while (n < messages + int(velk::logging::LOG_CHECK_BYTES / 1000) + 2 &&
           !QFile::exists(QString::fromStdString(logPath + ".1")))
        ASSERT_TRUE(sent(message(n++)));
    ASSERT_TRUE(QFile::exists(QString::fromStdString(logPath + ".1"))) << "not rolled";
    EXPECT_LE(QFileInfo(QString::fromStdString(logPath + ".1")).size(), qint64(most));
    ASSERT_TRUE(sent(message(n)));
    EXPECT_TRUE(logHas(QStringLiteral("Received IPC message: ") + QString::fromLatin1(message(n)) + QLatin1Char('\n')));
    EXPECT_TRUE(log().contains(QStringLiteral(" records were dropped here: "))) << log().left(400).toStdString();
    EXPECT_EQ(manager->state(), QProcess::Running);
#endif
}

} // namespace

// A state of the application store's files, made by the user or a program with the user's rights,
// that had the start block for ever: the manager starts, says once what to remove, and ends on
// SIGTERM; the file is left as it is.
TEST_F(ManagerProgram, AnApplicationStoreThatWouldBlockNeitherKeepsTheStartNorItsEnd)
{
    const struct {
        const char *what;
        const char *at; // after the store's path
        bool folder;
        const char *kind;
    } rows[] = {
        {"a FIFO at the lock", ".write-lock", false, "a FIFO"},
        {"a folder at the lock", ".write-lock", true, "a folder"},
        {"a FIFO at the store file", "", false, "a FIFO"},
    };
    const QString store = path(QStringLiteral("home/.config/Tolvane/TolvaneApp.conf"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(store).absolutePath()));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const QString blocking = store + QLatin1String(row.at);
        if (row.folder)
            ASSERT_TRUE(QDir().mkdir(blocking));
        else
            ASSERT_EQ(::mkfifo(QFile::encodeName(blocking).constData(), 0600), 0);
        QFile::remove(path(QStringLiteral("home/Library/Logs/Tolvane/tolvane-management.log")));
        QProcess *manager = start({});
        ASSERT_TRUE(logHas(QStringLiteral("Tolvane Manager: Started all services successfully"), 20000))
            << log().toStdString();
        EXPECT_EQ(log().count(QStringLiteral("Settings store %1 is not saved in this run: %2 is %3")
                                  .arg(store, blocking, QLatin1String(row.kind))),
                  1)
            << log().toStdString();
        manager->terminate();
        EXPECT_TRUE(manager->waitForFinished(10000));
        QFileInfo left(blocking);
        EXPECT_TRUE(row.folder ? left.isDir() : left.exists() && !left.isFile()) << "left as it was";
        if (row.folder)
            QDir().rmdir(blocking);
        else
            QFile::remove(blocking);
    }
}

namespace {

// A path the manager's start reads, in the state a program with the user's rights left there.
struct PathRow {
    const char *path; // below the test's folder
    tolvane::test::PathState state;
    bool runs;           // else it ends with status 1
    const char *record;  // the text of the one record that names the path
};

using tolvane::test::PathState;
const char *const BUS_LOCK = "run/com.tolvane.desktop.bus.lock";
const char *const APP_STORE = "home/.config/Tolvane/TolvaneApp.conf";
const char *const APP_LOCK = "home/.config/Tolvane/TolvaneApp.conf.write-lock";
const char *const NO_TURN = "Cannot take the bus's turn at ";
const char *const TURN_HELD = "Another start holds the bus's turn at ";
const char *const NOT_SAVED = "Settings store ";

// The FIFO and the folder at the store's lock and the FIFO at the store are rows of the test above;
// a held and a touched store lock are the service's rows (the stores open the same way in both).
const PathRow PATH_ROWS[] = {
    {BUS_LOCK, PathState::Fifo, false, NO_TURN},
    {BUS_LOCK, PathState::Folder, false, NO_TURN},
    {BUS_LOCK, PathState::Socket, false, NO_TURN},
    {BUS_LOCK, PathState::DanglingLink, false, NO_TURN},
    {BUS_LOCK, PathState::LinkToDevZero, false, NO_TURN},
    {BUS_LOCK, PathState::Oversized, false, NO_TURN},
    {BUS_LOCK, PathState::HeldLock, false, TURN_HELD},
    {BUS_LOCK, PathState::TouchedLock, false, TURN_HELD},
    {APP_LOCK, PathState::Socket, true, NOT_SAVED},
    {APP_LOCK, PathState::DanglingLink, true, NOT_SAVED},
    {APP_LOCK, PathState::LinkToDevZero, true, NOT_SAVED},
    {APP_STORE, PathState::Socket, true, NOT_SAVED},
    {APP_STORE, PathState::LinkToDevZero, true, NOT_SAVED},
    {APP_STORE, PathState::Oversized, true, NOT_SAVED},
};

void PrintTo(const PathRow &row, std::ostream *out)
{
    *out << row.path << " " << tolvane::test::nameOf(row.state);
}

class ManagerPathStates : public ManagerProgram, public ::testing::WithParamInterface<PathRow> {};

} // namespace

// Whatever stands at a path the start reads, the manager runs or ends with status 1 as its row
// says within 15 s of its start (a lock is waited for 10 s at most), one record names the path,
// and SIGTERM ends a manager that runs.
TEST_P(ManagerPathStates, TheStartRunsOrEndsAsItsRowSaysAndNamesThePath)
{
    const PathRow &row = GetParam();
    const QString at = path(QLatin1String(row.path));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(at).absolutePath()));
    // A store of 1.5 GiB; anything else larger than its kind can be, 1 GiB.
    const tolvane::test::PathStateMaker state(row.state, at.toStdString(),
                                              std::string(row.path) == APP_STORE ? 3LL << 29 : 1LL << 30);
    ASSERT_TRUE(state.made()) << at.toStdString();

    QProcess *manager = start({});
    QString output;
    if (row.runs) {
        // Listening on its bus, as the primary.
        ASSERT_TRUE(logHas(QStringLiteral("SingleInstanceBus IPC server started (primary)"), 15000))
            << log().toStdString();
        EXPECT_EQ(manager->state(), QProcess::Running);
    } else {
        ASSERT_TRUE(manager->waitForFinished(15000));
        EXPECT_EQ(manager->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(manager->exitCode(), 1);
        output = QString::fromLocal8Bit(manager->readAll());
        EXPECT_TRUE(output.contains(QLatin1String(row.record) + at)) << output.toStdString();
        EXPECT_EQ(managersRunning(), 0);
    }
    const QStringList naming = log().split(QLatin1Char('\n')).filter(at);
    ASSERT_EQ(naming.size(), 1) << log().toStdString();
    EXPECT_TRUE(naming[0].contains(QLatin1String(row.record))) << naming[0].toStdString();
    EXPECT_FALSE(log().contains(QStringLiteral("held by process 0")));
    if (row.runs) {
        manager->terminate();
        EXPECT_TRUE(manager->waitForFinished(5000));
    }
}

INSTANTIATE_TEST_SUITE_P(Path, ManagerPathStates, ::testing::ValuesIn(PATH_ROWS),
                         [](const ::testing::TestParamInfo<PathRow> &info) {
                             const std::string path = info.param.path;
                             const std::string name = path == BUS_LOCK   ? "BusLock"
                                                      : path == APP_LOCK ? "AppStoreLock"
                                                                         : "AppStore";
                             return name + tolvane::test::nameOf(info.param.state);
                         });
