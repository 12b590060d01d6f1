// The service supervisor without a window, on a core application, driving the service stand-in
// beside this test program: the start off the GUI thread, the watch and its bounded restarts, the
// failed starts told by state and warning, the tray's restart, and the hand-overs of a new start.

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "action_startservices.h"
#include "application-environment.h"
#include "log-record-capture.h"
#include "servicesupervisor.h"
#include "test-support.h"
#include "velk-platform-process.h"
#include "velk-platform-socket-owner.h"

namespace {

using State = ServiceSupervisor::State;
using Severity = ServiceSupervisor::Severity;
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
const QString RestartText = QStringLiteral("Tolvane Servisi yeniden başlatıldı.");
const std::string GaveUpRecord =
    "Tolvane Manager: TolvaneService ended 4 times within 5 minutes; it is not started again until Tolvane is restarted";
// Short, so that the restart's SIGKILL comes soon; the bound is read from what the supervisor recorded.
constexpr std::chrono::milliseconds EndGrace(300);

void pause(int milliseconds)
{
    waitFor([] { return false; }, milliseconds);
}

pid_t pidIn(const QString &file)
{
    return pid_t(tolvane::test::readFile(file.toStdString()).trimmed().toInt());
}

QVector<pid_t> runningServices()
{
    return velk::platform::findProcessesByExecutable(velk::platform::serviceExecutablePath());
}

ServiceSupervisor::Settings testSettings()
{
    ServiceSupervisor::Settings settings = ServiceSupervisor::Settings::standard();
    settings.endGrace = EndGrace;
    return settings;
}

TEST(ServiceRestartBudget, AllowsThreeRestartsInAnyFiveMinutes)
{
    // Seconds since the first end, and whether a restart then is allowed: the restarts granted
    // in the five minutes before count, refused attempts do not.
    const struct {
        int second;
        bool admitted;
    } attempts[] = {
        {0, true},    {10, true},    {20, true},  {30, false}, {299, false}, {300, true},
        {301, false}, {309, false},  {310, true}, {319, false}, {320, true},  {1000, true},
        {1001, true}, {1002, true},  {1003, false},
    };
    ServiceRestartBudget budget(3, std::chrono::minutes(5));
    const auto start = ServiceRestartBudget::Clock::now();
    for (const auto &attempt : attempts) {
        SCOPED_TRACE(attempt.second);
        EXPECT_EQ(budget.admits(start + std::chrono::seconds(attempt.second)), attempt.admitted);
    }
}

class ServiceSupervisorWatch : public ::testing::Test {
protected:
    struct Told {
        QString text;
        Severity severity;
    };

    ServiceSupervisorWatch() : supervisor(testSettings(), nullptr)
    {
        QObject::connect(&supervisor, &ServiceSupervisor::warning,
                         [this](const QString &text, Severity severity) { warnings.push_back({text, severity}); });
        QObject::connect(&supervisor, &ServiceSupervisor::stateChanged,
                         [this](State state, qint64 holderUid) { states.emplace_back(state, holderUid); });
    }
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(velk::platform::serviceExecutablePath())) << "the service stand-in is not built";
        qputenv("TOLVANE_STANDIN_PID_FILE", pidFile.toLocal8Bit());
    }
    void TearDown() override
    {
        for (const char *name : {"TOLVANE_STANDIN_PID_FILE", "TOLVANE_STANDIN_PORT", "TOLVANE_STANDIN_END_SIGNAL",
                                 "TOLVANE_STANDIN_EXIT_CODE", "TOLVANE_TEST_SERVICE_WORKER_UNSTARTABLE",
                                 "XDG_DATA_HOME", "TOLVANE_STANDIN_IGNORE_TERM", "TOLVANE_STANDIN_EARLIER_PID",
                                 "TOLVANE_STANDIN_ANSWER", "TOLVANE_STANDIN_LISTEN_DELAY_MS",
                                 "TOLVANE_TEST_SERVICE_PROBE_HOLD", "TOLVANE_TEST_REGISTER_SOCKET"})
            qunsetenv(name);
        velk::platform::endProcessesByExecutable(velk::platform::serviceExecutablePath(), 500);
        // What the user was told: no placeholder left, and a held port with no action to take in
        // the menu (the watch starts the service).
        for (const Told &told : warnings) {
            EXPECT_FALSE(told.text.contains(QRegularExpression(QStringLiteral("%\\d")))) << told.text.toStdString();
            if (told.text.contains(QStringLiteral("bağlantı noktası"))) {
                EXPECT_FALSE(told.text.contains(QStringLiteral("menü"))) << told.text.toStdString();
            }
        }
    }

    // Waits for the service the supervisor started to write its pid; 0 when none did.
    pid_t waitForService()
    {
        if (!waitFor([&] { return QFile::exists(pidFile); }))
            return 0;
        return pidIn(pidFile);
    }
    bool warned(const QString &text, Severity severity) const
    {
        for (const Told &told : warnings) {
            if (told.text == text && told.severity == severity)
                return true;
        }
        return false;
    }
    QStringList warningTexts() const
    {
        QStringList texts;
        for (const Told &told : warnings)
            texts << told.text;
        return texts;
    }
    std::string dump() const { return warningTexts().join(QLatin1Char('|')).toStdString() + "\n" + log.dump(); }

    tolvane::test::TempDir folder;
    const QString pidFile = QString::fromStdString(folder.file("service.pid"));
    tolvane::test::LogRecordCapture log;
    std::vector<Told> warnings;
    std::vector<std::pair<State, qint64>> states;
    ServiceSupervisor supervisor;
};

TEST_F(ServiceSupervisorWatch, AServiceThatEndsRightAfterItsStartIsStartedAgainThreeTimesThenGivenUp)
{
    // Each copy ends at once after writing its pid: the program is there, it crashed.
    const struct {
        const char *what;
        const char *variable;
        const char *value;
        const char *endLog; // the exit code the supervisor reports
    } cases[] = {
        {"by a signal", "TOLVANE_STANDIN_END_SIGNAL", "11", "TolvaneService ended unexpectedly with code 11 (ended by a signal)"},
        {"with status 1", "TOLVANE_STANDIN_EXIT_CODE", "1", "TolvaneService ended unexpectedly with code 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        warnings.clear();
        states.clear();
        qputenv(c.variable, c.value);
        supervisor.startAllServices();
        ASSERT_TRUE(waitFor([&] { return supervisor.state() == State::GaveUp; })) << dump();
        qunsetenv(c.variable);
        EXPECT_TRUE(log.has(el::Level::Error, GaveUpRecord)) << dump();
        EXPECT_EQ(log.count(std::string("Tolvane Manager: ") + c.endLog), 4) << dump();
        EXPECT_EQ(log.countContaining("Tolvane Manager: The service ended right after its start"), 4);
        EXPECT_EQ(log.count("Tolvane Manager: Starting TolvaneService again"), 3);
        ASSERT_EQ(warnings.size(), 4u) << dump();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(warnings[i].text, RestartedText);
            EXPECT_EQ(warnings[i].severity, Severity::Warning);
        }
        EXPECT_EQ(warnings[3].text, GaveUpText);
        EXPECT_EQ(warnings[3].severity, Severity::Critical);
        const std::vector<std::pair<State, qint64>> expected = {
            {State::Starting, -1}, {State::Started, -1}, {State::GaveUp, -1}};
        EXPECT_EQ(states, expected);
        EXPECT_TRUE(runningServices().isEmpty());
        ASSERT_TRUE(QFile::remove(pidFile)) << "no copy ran";
    }
}

// Past the window of an early end, a killed service is a crash all the same, not one "right after
// its start".
TEST_F(ServiceSupervisorWatch, AServiceKilledLaterIsStartedAgain)
{
    supervisor.startAllServices();
    const pid_t service = waitForService();
    ASSERT_NE(service, 0) << dump();
    pause(5500);
    ASSERT_TRUE(QFile::remove(pidFile));
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    const pid_t again = waitForService();
    ASSERT_NE(again, 0) << "the service was not started again: " << dump();
    EXPECT_NE(again, service);
    EXPECT_TRUE(log.has(el::Level::Error, "Tolvane Manager: TolvaneService ended unexpectedly with code 9 (ended by a signal)"))
        << dump();
    EXPECT_EQ(log.countContaining("Tolvane Manager: The service ended right after its start"), 0);
    EXPECT_EQ(log.count("Tolvane Manager: Starting TolvaneService again"), 1);
    EXPECT_EQ(warningTexts(), QStringList{RestartedText});
    EXPECT_EQ(supervisor.state(), State::Started);
    EXPECT_EQ(runningServices(), QVector<pid_t>{again});
}

// A program missing where the service should be: nothing is started, the user is told, and the
// start's own records end as for any start.
TEST_F(ServiceSupervisorWatch, AMissingServiceIsNotStartedAndIsWarnedAbout)
{
    ServiceSupervisor::Settings settings = testSettings();
    settings.servicePath = QString::fromStdString(folder.file("tolvane-service-macosx"));
    ServiceSupervisor missing(settings, nullptr);
    std::vector<Told> told;
    QObject::connect(&missing, &ServiceSupervisor::warning,
                     [&](const QString &text, Severity severity) { told.push_back({text, severity}); });
    missing.startAllServices();
    ASSERT_TRUE(waitFor([&] { return log.has("Tolvane Manager: Started all services successfully"); })) << dump();
    EXPECT_EQ(missing.state(), State::StartFailed);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].text, MissingText);
    EXPECT_EQ(told[0].severity, Severity::Critical);
    EXPECT_TRUE(log.has("Tolvane Manager: Connectivity status is 1")) << dump();
    EXPECT_TRUE(log.has(el::Level::Error, "TolvaneService application cannot be found at " +
                                              settings.servicePath.toStdString()));
    EXPECT_FALSE(QFile::exists(pidFile));
}

TEST_F(ServiceSupervisorWatch, AServiceWhosePortAnotherProgramHoldsFailsWithItsHolderAndIsNotRestarted)
{
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 16357)) << "port 16357 is taken: run inside a network namespace";
    qputenv("TOLVANE_STANDIN_PORT", "16357");
    supervisor.startAllServices();
    ASSERT_TRUE(waitFor([&] { return supervisor.state() == State::StartFailed; })) << dump();
    // The holder is this test program: of this user, so another program of its own.
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), std::make_pair(State::StartFailed, qint64(::getuid())));
    ASSERT_EQ(warnings.size(), 1u) << dump();
    EXPECT_EQ(warnings[0].text, PortText);
    EXPECT_EQ(warnings[0].severity, Severity::Critical);
    EXPECT_TRUE(log.has(el::Level::Error, "Tolvane Manager: TolvaneService could not listen: port 16357 is held by "
                                          "another program"))
        << dump();
    EXPECT_TRUE(log.has("Tolvane Manager: Connectivity status is 4")) << dump();
    EXPECT_FALSE(log.has("Tolvane Manager: Started all services successfully"));
    EXPECT_FALSE(log.has("Tolvane Manager: Starting TolvaneService again"));
    EXPECT_TRUE(runningServices().isEmpty());
}

// Where the machine's dispatcher holds both loopback ports and its registration socket exists, the
// service is started (it registers instead of binding) and no port is told as held.
TEST_F(ServiceSupervisorWatch, WhereTheDispatcherHoldsThePortTheServiceIsStartedWithoutAWarning)
{
    QTcpServer dispatcher;
    ASSERT_TRUE(dispatcher.listen(QHostAddress::LocalHost, 16357)) << "port 16357 is taken: run inside a network namespace";
    QTcpServer dispatcherIpv6;
    ASSERT_TRUE(dispatcherIpv6.listen(QHostAddress::LocalHostIPv6, 16357));
    const tolvane::test::TempDir folder;
    const std::string registration = folder.file("register");
    tolvane::test::makeSocketFile(registration);
    qputenv("TOLVANE_TEST_REGISTER_SOCKET", QByteArray::fromStdString(registration));
    supervisor.startAllServices();
    EXPECT_NE(waitForService(), 0) << dump();
    EXPECT_TRUE(log.has("Tolvane Manager: The machine's dispatcher holds port 16357: the service registers with it"))
        << dump();
    EXPECT_TRUE(warnings.empty()) << dump();
    EXPECT_NE(supervisor.state(), State::StartFailed);
}

// What the service's end says where the dispatcher holds the port: refused for its version, or
// another service of this user registered. Either is told, and the service is not started again:
// it would be refused the same way; no port is watched.
TEST_F(ServiceSupervisorWatch, AServiceTheDispatcherRefusedIsToldAndNotStartedAgain)
{
    const tolvane::test::TempDir folder;
    const std::string registration = folder.file("register");
    tolvane::test::makeSocketFile(registration);
    qputenv("TOLVANE_TEST_REGISTER_SOCKET", QByteArray::fromStdString(registration));
    const struct {
        const char *exitCode;
        QString told;
        std::string record;
    } cases[] = {
        {"5", QStringLiteral("Bu bilgisayara daha yeni bir Tolvane kuruldu: Tolvane'yi yeniden başlatın."),
         "Tolvane Manager: TolvaneService was refused by the machine's dispatcher of the port: a newer Tolvane is "
         "installed"},
        {"3", QStringLiteral("Tolvane Servisi başlatılamadı: bu kullanıcının başka bir Tolvane Servisi çalışıyor."),
         "Tolvane Manager: TolvaneService could not register: another service of this user is registered with the "
         "machine's dispatcher of the port"},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.exitCode);
        warnings.clear();
        QFile::remove(pidFile);
        qputenv("TOLVANE_STANDIN_EXIT_CODE", each.exitCode);
        supervisor.startAllServices();
        ASSERT_TRUE(waitFor([&] { return !warnings.empty(); })) << dump();
        EXPECT_EQ(warningTexts(), QStringList{each.told}) << dump();
        EXPECT_EQ(warnings[0].severity, Severity::Critical);
        EXPECT_EQ(supervisor.state(), State::StartFailed);
        EXPECT_EQ(supervisor.refusedByDispatcher(), std::string(each.exitCode) == "5");
        EXPECT_TRUE(log.has(el::Level::Error, each.record)) << dump();
        EXPECT_FALSE(log.has("Tolvane Manager: Starting TolvaneService again"));
        EXPECT_FALSE(log.has("Watching port"));
    }
}

// Another user's program holds [::1]:16357 (the service then serves on 127.0.0.1 alone): the
// service is started all the same and the user is told whose program holds it.
TEST_F(ServiceSupervisorWatch, AnIpv6LoopbackHeldByAnotherUserIsToldAndTheServiceStarted)
{
    std::string pid;
    ASSERT_EQ(tolvane::test::runCommand(
                  "setpriv --reuid=61003 --regid=61003 --clear-groups /usr/bin/python3 -c " +
                      tolvane::test::shellQuote("import socket, time\n"
                                                "s = socket.socket(socket.AF_INET6)\n"
                                                "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
                                                "s.bind(('::1', 16357)); s.listen()\n"
                                                "time.sleep(120)\n") +
                      " >/dev/null 2>&1 & echo $!",
                  &pid),
              0);
    ASSERT_TRUE(waitFor([] { return velk::platform::tcpListenerHolder("::1", 16357).has_value(); }))
        << "run inside a network namespace with IPv6 on its loopback";
    supervisor.startAllServices();
    ASSERT_TRUE(waitFor([&] { return !warnings.empty(); })) << dump();
    EXPECT_EQ(warnings[0].text,
              QStringLiteral("Tolvane Servisi yalnızca 127.0.0.1 adresinde çalışıyor: [::1]:16357 adresi 61003 "
                             "kullanıcısının bir programı tarafından kullanılıyor. localhost adresini kullanan "
                             "sayfalar Tolvane'ye ulaşamayabilir."));
    EXPECT_EQ(warnings[0].severity, Severity::Warning);
    EXPECT_TRUE(log.has(el::Level::Warning, "Tolvane Manager: TolvaneService serves on 127.0.0.1 only: [::1]:16357 "
                                            "is held by a program of user 61003"))
        << dump();
    EXPECT_NE(waitForService(), 0) << dump();
    tolvane::test::runCommand("kill " + pid);
}

// The service ends with its own status when another process kept its local TLS folder locked:
// the user is told which process, and the service is not started again into the same wait.
TEST_F(ServiceSupervisorWatch, AServiceWhoseTlsFolderAnotherProcessKeepsFailsWithTheHolderNamed)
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
    supervisor.startAllServices();
    ASSERT_TRUE(waitFor([&] { return !warnings.empty(); })) << dump();
    // The holder is a fork of this test program.
    EXPECT_EQ(warnings[0].text,
              QStringLiteral("Tolvane Servisi başlatılamadı: yerel TLS klasörünü %1 numaralı işlem "
                             "(tolvane-service-supervisor-tests, durdurulmuş) kilitli tutuyor. O işlem sona "
                             "erince uygulamalar menüsünden Tolvane'yi seçerek servisi yeniden başlatın.")
                  .arg(holder.pid()));
    EXPECT_EQ(warnings[0].severity, Severity::Critical);
    EXPECT_EQ(supervisor.state(), State::StartFailed);
    EXPECT_TRUE(log.has(el::Level::Error, "Tolvane Manager: TolvaneService could not start: its local TLS folder is "
                                          "locked by process " + std::to_string(holder.pid()) +
                                              " (tolvane-service-supervisor-tests), stopped"))
        << dump();
    pause(1500);
    EXPECT_FALSE(log.has("Tolvane Manager: Starting TolvaneService again")) << dump();
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(runningServices().isEmpty());
}

// The supervisor's own ends are not crashes: a new start ends the running copy by name, and an
// end ordered (the program's exit) is neither restarted nor brought back by a new start of Tolvane.
TEST_F(ServiceSupervisorWatch, TheSupervisorsOwnEndsAreNotRestarted)
{
    supervisor.startAllServices();
    const pid_t first = waitForService();
    ASSERT_NE(first, 0) << dump();
    ASSERT_TRUE(QFile::remove(pidFile));
    supervisor.startAllServices();
    const pid_t second = waitForService();
    ASSERT_NE(second, 0) << dump();
    EXPECT_NE(second, first);
    EXPECT_TRUE(waitFor([&] { return log.countContaining("Tolvane Manager: TolvaneService exited with code ") == 1; }))
        << dump();
    EXPECT_EQ(runningServices(), QVector<pid_t>{second});

    ASSERT_TRUE(QFile::remove(pidFile));
    supervisor.markServiceEndOrdered();
    EXPECT_EQ(supervisor.state(), State::EndOrdered);
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] { return log.countContaining("Tolvane Manager: TolvaneService exited with code ") == 2; }))
        << dump();
    supervisor.startServiceAgainIfStopped();
    pause(1500);
    EXPECT_FALSE(QFile::exists(pidFile)) << "the ended service was started again";
    EXPECT_EQ(supervisor.state(), State::EndOrdered);
    EXPECT_FALSE(log.has("Tolvane Manager: Starting TolvaneService again")) << dump();
    EXPECT_EQ(log.countContaining("ended unexpectedly"), 0);
    EXPECT_TRUE(warnings.empty()) << dump();
}

// The tray's restart asks the service to end, kills it once the grace is over, and starts the
// next one only after the old one has ended; the GUI thread goes on meanwhile.
TEST_F(ServiceSupervisorWatch, TheRestartEndsTheServiceAndOnlyThenStartsAnother)
{
    // The restart is told once the new service answers.
    qputenv("TOLVANE_STANDIN_PORT", "16357");
    qputenv("TOLVANE_STANDIN_ANSWER", "1");
    for (const bool ignoresTerm : {false, true}) {
        SCOPED_TRACE(ignoresTerm);
        if (ignoresTerm)
            qputenv("TOLVANE_STANDIN_IGNORE_TERM", "1");
        supervisor.startAllServices();
        const pid_t old = waitForService();
        ASSERT_NE(old, 0) << dump();
        ASSERT_TRUE(QFile::remove(pidFile));
        qunsetenv("TOLVANE_STANDIN_IGNORE_TERM");
        log.clear();
        const std::string oldPid = std::to_string(old);
        const std::string asked = "Tolvane Manager: Ending TolvaneService (pid " + oldPid + ") with SIGTERM";
        const std::string ended = "Tolvane Manager: TolvaneService (pid " + oldPid + ") ended; starting it again";
        const std::string killedPrefix = "Tolvane Manager: TolvaneService (pid " + oldPid + ") did not end within " +
                                         std::to_string(EndGrace.count()) + " ms of SIGTERM; SIGKILL after ";

        // The next service writes whether the old one still existed when it started.
        qputenv("TOLVANE_STANDIN_EARLIER_PID", QByteArray::number(old));
        QFile::remove(pidFile + QStringLiteral(".earlier"));
        supervisor.restartService();
        // A second request while the first waits for the end starts nothing more.
        supervisor.restartService();
        EXPECT_EQ(log.count("Tolvane Manager: A restart of TolvaneService is already under way"), 1);
        if (ignoresTerm) {
            // Returned at once: the kill comes from the event loop.
            EXPECT_EQ(::kill(old, 0), 0) << "the restart waited for the old service";
            ASSERT_TRUE(waitFor([&] { return log.countContaining(killedPrefix) == 1; })) << dump();
        } else {
            // The event loop held past the grace, as on a loaded machine: the service's end and
            // the grace's end come to it together, and an ended service is neither killed nor
            // named as not ending.
            std::this_thread::sleep_for(3 * EndGrace);
        }
        const pid_t next = waitForService();
        ASSERT_NE(next, 0) << dump();
        EXPECT_NE(next, old);
        EXPECT_EQ(tolvane::test::readFile((pidFile + QStringLiteral(".earlier")).toStdString()).trimmed(), "gone")
            << "the next service started before the old one ended";
        qunsetenv("TOLVANE_STANDIN_EARLIER_PID");
        EXPECT_EQ(runningServices(), QVector<pid_t>{next});

        const std::string exit = std::string("Tolvane Manager: TolvaneService exited with code ") +
                                 (ignoresTerm ? "9" : "15") + " and status 1";
        const int askedAt = log.indexOf(asked);
        const int exitAt = log.indexOf(exit);
        const int endedAt = log.indexOf(ended);
        ASSERT_GE(askedAt, 0) << dump();
        EXPECT_LT(askedAt, exitAt) << dump();
        EXPECT_LT(exitAt, endedAt) << dump();
        EXPECT_EQ(log.count(asked), 1);
        if (ignoresTerm) {
            // The kill's time since SIGTERM, as the supervisor recorded it: after the grace, not long after.
            const std::vector<std::string> messages = log.messages();
            int killedAt = -1;
            for (int i = 0; i < int(messages.size()); ++i) {
                if (messages[i].rfind(killedPrefix, 0) == 0)
                    killedAt = i;
            }
            ASSERT_GE(killedAt, 0) << dump();
            EXPECT_LT(askedAt, killedAt);
            EXPECT_LT(killedAt, exitAt);
            const long long after = std::stoll(messages[killedAt].substr(killedPrefix.size()));
            EXPECT_GE(after, EndGrace.count()) << messages[killedAt];
            EXPECT_LE(after, 3 * EndGrace.count()) << messages[killedAt];
        } else {
            EXPECT_EQ(log.countContaining("SIGKILL"), 0) << dump();
        }
        EXPECT_FALSE(log.has("Tolvane Manager: Starting TolvaneService again")) << dump();
        // Told once, as done; the end it ordered is no failure of the service.
        ASSERT_TRUE(waitFor([&] { return !warnings.empty(); })) << dump();
        ASSERT_EQ(warnings.size(), 1u) << dump();
        EXPECT_EQ(warnings[0].text, RestartText);
        EXPECT_EQ(warnings[0].severity, Severity::Information);
        EXPECT_EQ(log.countContaining("failed (error"), 0) << dump();
        EXPECT_EQ(log.count("Tolvane Manager: TolvaneService (pid " + oldPid + ") ended by the ordered restart"), 1)
            << dump();
        warnings.clear();
        EXPECT_EQ(supervisor.state(), State::Started);
        ASSERT_TRUE(QFile::remove(pidFile));
    }
    // Once no service runs (one that gave up or could not start): the restart starts one.
    velk::platform::endProcessesByExecutable(velk::platform::serviceExecutablePath(), 500);
    ASSERT_TRUE(waitFor([&] { return runningServices().isEmpty(); }));
    supervisor.restartService();
    EXPECT_NE(waitForService(), 0) << dump();
}

// A restart asked while the start's worker still probes waits for that start: one service runs,
// watched, and the restart is told once that service answers. A restart whose service ends at
// once is told as failed, and one whose service stays silent past the bound too.
TEST_F(ServiceSupervisorWatch, ARestartIsToldOnceItsOneServiceAnswersAndItsFailureOtherwise)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    const QString answered = pidFile + QStringLiteral(".answered");
    // Whether the service had answered when each warning was told.
    std::vector<bool> answeredWhenTold;
    QObject::connect(&supervisor, &ServiceSupervisor::warning,
                     [&] { answeredWhenTold.push_back(QFile::exists(answered)); });
    const QString hold = QString::fromStdString(folder.file("probe.hold"));
    tolvane::test::writeFile(hold.toStdString(), "");
    qputenv("TOLVANE_TEST_SERVICE_PROBE_HOLD", hold.toLocal8Bit());
    qputenv("TOLVANE_STANDIN_PORT", "16357");
    qputenv("TOLVANE_STANDIN_ANSWER", "1");
    // Bound late, as the real service does after its trust tools.
    qputenv("TOLVANE_STANDIN_LISTEN_DELAY_MS", "1000");
    supervisor.startAllServices();
    ASSERT_TRUE(waitFor([&] { return log.has("Tolvane Manager: The start's probe is held"); })) << dump();
    supervisor.restartService();
    ASSERT_TRUE(QFile::remove(hold));
    const pid_t service = waitForService();
    ASSERT_NE(service, 0) << dump();
    ASSERT_TRUE(waitFor([&] { return !warnings.empty(); })) << dump();
    ASSERT_TRUE(waitFor([&] { return log.has("Tolvane Manager: Started all services successfully"); })) << dump();
    EXPECT_EQ(warningTexts(), QStringList{RestartText}) << dump();
    EXPECT_EQ(warnings[0].severity, Severity::Information);
    EXPECT_EQ(answeredWhenTold, std::vector<bool>{true}) << "told before the service answered";
    EXPECT_EQ(log.countContaining("Tolvane Manager: Started TolvaneService (pid "), 1) << dump();
    EXPECT_EQ(runningServices(), QVector<pid_t>{service});
    EXPECT_EQ(supervisor.state(), State::Started);
    // Watched: its crash starts it again.
    qunsetenv("TOLVANE_STANDIN_LISTEN_DELAY_MS");
    ASSERT_TRUE(QFile::remove(pidFile));
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    const pid_t again = waitForService();
    ASSERT_NE(again, 0) << dump();
    EXPECT_EQ(log.count("Tolvane Manager: Starting TolvaneService again"), 1) << dump();

    // A restart whose service ends at once: its failure, and no word of a restart done. The
    // watch's own start of it again is a sound one.
    warnings.clear();
    QObject::connect(&supervisor, &ServiceSupervisor::warning, [](const QString &text) {
        if (text.startsWith(QStringLiteral("Tolvane Servisi yeniden başlatılamadı")))
            qunsetenv("TOLVANE_STANDIN_EXIT_CODE");
    });
    ASSERT_TRUE(QFile::remove(pidFile));
    qputenv("TOLVANE_STANDIN_EXIT_CODE", "1");
    supervisor.restartService();
    ASSERT_TRUE(waitFor([&] { return !warnings.empty(); })) << dump();
    EXPECT_EQ(warnings[0].text,
              QStringLiteral("Tolvane Servisi yeniden başlatılamadı: servis yanıt vermeden kapandı (çıkış kodu 1)."));
    EXPECT_EQ(warnings[0].severity, Severity::Critical);
    ASSERT_TRUE(waitFor([&] { return log.count("Tolvane Manager: Starting TolvaneService again") == 2; })) << dump();
    pause(1000);
    EXPECT_EQ(warnings.size(), 1u) << dump();

    // A service that never answers: its failure once the bound is over.
    supervisor.markServiceEndOrdered();
    velk::platform::endProcessesByExecutable(velk::platform::serviceExecutablePath(), 500);
    ServiceSupervisor::Settings settings = testSettings();
    settings.answerBound = std::chrono::seconds(1);
    ServiceSupervisor silent(settings, nullptr);
    std::vector<Told> told;
    QObject::connect(&silent, &ServiceSupervisor::warning,
                     [&](const QString &text, Severity severity) { told.push_back({text, severity}); });
    qunsetenv("TOLVANE_STANDIN_ANSWER");
    qunsetenv("TOLVANE_STANDIN_PORT");
    silent.restartService();
    ASSERT_TRUE(waitFor([&] { return !told.empty(); })) << dump();
    EXPECT_EQ(told[0].text, QStringLiteral("Tolvane Servisi yeniden başlatıldı, ancak 1 saniye içinde yanıt vermedi."));
    EXPECT_EQ(told[0].severity, Severity::Critical);
    EXPECT_TRUE(log.has(el::Level::Error, "Tolvane Manager: The restarted TolvaneService did not answer within 1000 ms"))
        << dump();
#endif
}

// A new start of Tolvane handed over brings back a service whose start failed, once: not while
// that start is under way, nor while the service runs.
TEST_F(ServiceSupervisorWatch, AHandedOverStartBringsBackAFailedServiceOnce)
{
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 16357)) << "port 16357 is taken: run inside a network namespace";
    qputenv("TOLVANE_STANDIN_PORT", "16357");
    supervisor.startAllServices();
    ASSERT_TRUE(waitFor([&] { return supervisor.state() == State::StartFailed; })) << dump();
    other.close();
    qunsetenv("TOLVANE_STANDIN_PORT");
    ASSERT_FALSE(QFile::exists(pidFile));

    log.clear();
    for (int i = 0; i < 3; ++i)
        supervisor.startServiceAgainIfStopped();
    EXPECT_EQ(log.count("Tolvane Manager: A new start of Tolvane starts the stopped service again"), 1) << dump();
    EXPECT_EQ(log.count("Tolvane Manager: A new start of Tolvane while the service starts: it is not started twice"), 2);
    const pid_t service = waitForService();
    ASSERT_NE(service, 0) << dump();
    EXPECT_TRUE(waitFor([&] { return log.has("Tolvane Manager: Started all services successfully"); })) << dump();
    EXPECT_EQ(supervisor.state(), State::Started);

    // While it runs, a new start leaves it as it is.
    ASSERT_TRUE(QFile::remove(pidFile));
    supervisor.startServiceAgainIfStopped();
    EXPECT_EQ(supervisor.state(), State::Started);
    pause(1000);
    EXPECT_FALSE(QFile::exists(pidFile)) << "the running service was started again";
    EXPECT_EQ(runningServices(), QVector<pid_t>{service});
    EXPECT_EQ(log.count("Tolvane Manager: A new start of Tolvane starts the stopped service again"), 1);
}

// The start's worker thread cannot be made: the start fails as the others do, with its record and
// warning, the worker goes, and a new start of Tolvane handed over later starts the service.
TEST_F(ServiceSupervisorWatch, AStartWhoseWorkerThreadCannotStartFailsAndTheNextStartRunsTheService)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    qputenv("TOLVANE_TEST_SERVICE_WORKER_UNSTARTABLE", "1");
    supervisor.startAllServices();
    qunsetenv("TOLVANE_TEST_SERVICE_WORKER_UNSTARTABLE");
    EXPECT_TRUE(log.has(el::Level::Error, "Tolvane Manager: The service's start could not begin: its worker thread "
                                          "did not start"))
        << dump();
    EXPECT_EQ(supervisor.state(), State::StartFailed);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, NoThreadText);
    EXPECT_EQ(warnings[0].severity, Severity::Critical);
    EXPECT_TRUE(supervisor.findChildren<Action_StartServices *>().isEmpty()) << "the worker was kept";

    supervisor.startServiceAgainIfStopped();
    EXPECT_TRUE(log.has("Tolvane Manager: A new start of Tolvane starts the stopped service again")) << dump();
    ASSERT_NE(waitForService(), 0) << dump();
    EXPECT_TRUE(waitFor([&] { return log.has("Tolvane Manager: Started all services successfully"); })) << dump();
#endif
}

} // namespace
