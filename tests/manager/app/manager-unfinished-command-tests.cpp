// The tray manager in this process with the real service beside this test program, which the
// manager starts: a module that never returns from C_Sign (the test module, stuck while its
// control file says so) is answered 74 at the command's bound (shortened through the test build's
// seam) and its host is ended; the readiness window tells the user, a crash of the module ends
// its host only (the manager restarts nothing), and the same service signs next. A record left by a service killed outright is removed by the next start and never shown.

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <memory>

#include "application-environment.h"
#include "log-record-capture.h"
#include "service-process.h"
#include "softhsm-requests.h"
#include "test-support.h"
#include "tolvane-manager.h"
#include "tolvanediagnoze.h"
#include "velk-platform-process.h"
#include "xades-test-support.h"

namespace {

using namespace tolvane::test;

// Where the test configuration's "tolvanetestmodule" row finds the module: the runtime folder
// tests/tools/isolated-test gives this test.
const QString ModuleFolder = QStringLiteral("/tmp/.tolvane-test-runtime");
const std::string StartedRecord = "JSONP Service: TolvaneService Started Successfully";
// A first start makes the local TLS material and looks at every browser store.
constexpr int ServiceStartMs = 90000;
// curl's own wait, longer than any command bound: only a failure waits that long.
constexpr int UnfinishedReplyMs = 420000;

class ManagerWithService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(velk::platform::serviceExecutablePath()).isExecutable())
            << "the service is not beside this test program";
        ASSERT_TRUE(QFileInfo(ModuleFolder).isDir()) << "run through ctest (tests/tools/isolated-test)";
        QFile::remove(ModuleFolder + QStringLiteral("/libtolvane-test-pkcs11-module.so"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(TOLVANE_TEST_PKCS11_MODULE),
                                ModuleFolder + QStringLiteral("/libtolvane-test-pkcs11-module.so")));
        hsm.createStandardTokens();
        slot = softHsmSlotOfToken(hsm.firstToken().label);
        ASSERT_GE(slot, 0);
        // The service the manager starts has this process's environment.
        qputenv("HOME", QByteArray::fromStdString(home.path()));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.file(".config")));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.file(".local/share")));
        qputenv("TOLVANE_TEST_PKCS11_CONTROL", QByteArray::fromStdString(controlFile()));
        qunsetenv("TOLVANE_TEST_PKCS11_FAULT");
        manager = std::make_unique<TolvaneManager>(qApp, nullptr);
    }
    void TearDown() override
    {
        for (QWidget *widget : QApplication::topLevelWidgets())
            widget->close();
        manager.reset();
        velk::platform::endProcessesByExecutable(velk::platform::serviceExecutablePath(), 500);
    }

    std::string controlFile() const { return home.file("pkcs11-control"); }
    std::string record() const
    {
        return qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() + "/tolvane-service-unfinished-command";
    }
    std::string root() const
    {
        return home.file(".local/share/tolvane-service-macosx/LocalTLS/tolvane-localhost-root-ca.pem");
    }
    std::string serviceLog() const
    {
        const std::string path = home.file("Library/Logs/Tolvane/tolvane-service.log");
        return QFile::exists(QString::fromStdString(path)) ? readFile(path).toStdString() : std::string();
    }
    // The pid of the only service running once it has logged its start for the `starts`th time;
    // 0 when it did not.
    pid_t waitForServiceStart(std::size_t starts)
    {
        QVector<pid_t> running;
        const bool started = waitFor(
            [&] {
                running = velk::platform::findProcessesByExecutable(velk::platform::serviceExecutablePath());
                return countOf(serviceLog(), StartedRecord) >= starts && running.size() == 1;
            },
            ServiceStartMs);
        return started ? running.front() : 0;
    }
    QAction *trayEntry(const QString &text) const
    {
        const QList<QAction *> actions = manager->findChild<QMenu *>()->actions();
        const auto found = std::find_if(actions.begin(), actions.end(), [&](QAction *a) { return a->text() == text; });
        return found == actions.end() ? nullptr : *found;
    }
    // Opens the readiness window from the tray; null unless its check was shown in time.
    TolvaneDiagnoze *readinessWindow()
    {
        trayEntry(QStringLiteral("Ayarları Kontrol Et"))->trigger();
        TolvaneDiagnoze *window = nullptr;
        waitFor([&] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *shown = qobject_cast<TolvaneDiagnoze *>(widget); shown && shown->isVisible())
                    window = shown;
            }
            return window && window->findChild<QLabel *>(QStringLiteral("statusState"));
        });
        return window && window->findChild<QLabel *>(QStringLiteral("statusState")) ? window : nullptr;
    }

    TempDir home;
    SoftHsmFixture hsm;
    int slot = -1;
    std::unique_ptr<TolvaneManager> manager;
};

// The sentence the window shows for a command of "tolvanetestmodule" running since `since`, seen
// between `before` and `after` (seconds since the epoch): the minutes are those of some moment
// between the two.
void expectUnfinishedSentence(const QString &shown, qint64 since, qint64 before, qint64 after)
{
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^İmzalama işlemi (\\d+) dakikadır sürüyor \\(tolvanetestmodule\\)\\. "
                                          "Servisi yeniden başlatmak bu işlemi sonlandırır\\.$"))
            .match(shown);
    ASSERT_TRUE(match.hasMatch()) << shown.toStdString();
    const qint64 minutes = match.captured(1).toLongLong();
    EXPECT_GE(minutes, (before - since) / 60) << shown.toStdString();
    EXPECT_LE(minutes, (after - since) / 60) << shown.toStdString();
}

// The sentence the window shows once the host of "tolvanetestmodule" was ended at the bound.
const QString EndedSentence = QStringLiteral("Yanıt vermeyen imzalama işlemi sonlandırıldı: tolvanetestmodule modülünün "
                                             "işlemi kapatıldı, servis yeni istekleri karşılıyor.");

TEST_F(ManagerWithService, AHungModuleIsEndedAtTheBoundAndTheWindowSaysSo)
{
    writeFile(controlFile(), "C_Sign hang\n");
    // The service the manager starts inherits it (a test build's seam): the bound is 3 s.
    qputenv("TOLVANE_TEST_COMMAND_BOUND_MS", "3000");
    manager->startAllServices();
    const pid_t service = waitForServiceStart(1);
    qunsetenv("TOLVANE_TEST_COMMAND_BOUND_MS");
    ASSERT_NE(service, 0) << serviceLog();
    const QJsonObject signing = softHsmSigningRequest(hsm, slot, "signCAdES_BES", "Bitmeyen imza\n", "job-R",
                                                      {{"library", "tolvanetestmodule"}, {"isAttached", true}});

    // Asked from another thread: the manager's events go on meanwhile, as in the program.
    auto first = std::async(std::launch::async, [&] { return askServicePatiently(root(), signing); });
    ASSERT_TRUE(waitFor([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        UnfinishedReplyMs));
    EXPECT_EQ(responseCodeOf(first.get()), "74") << serviceLog();
    const QList<QByteArray> lines = readFile(record()).split('\n');
    ASSERT_GE(lines.size(), 5) << "no record for the manager";
    EXPECT_EQ(lines[0].toInt(), service);
    EXPECT_EQ(lines[4], "ended");

    TolvaneDiagnoze *window = readinessWindow();
    ASSERT_NE(window, nullptr);
    const QLabel *sentence = window->findChild<QLabel *>(QStringLiteral("unfinishedCommand"));
    ASSERT_NE(sentence, nullptr) << "the window does not tell of the ended module";
    EXPECT_EQ(sentence->text(), EndedSentence);
    saveWindow("window-diagnoze-module-ended-real-service", window);
    window->close();

    // A module that crashes ends its host only: the manager sees no end of the service to count.
    writeFile(controlFile(), "C_Initialize crash\n");
    EXPECT_EQ(responseCodeOf(askServicePatiently(root(), {{"action", "listSignerCertificatesAsJSON"},
                                                           {"transactionUUID", "tx-crash"},
                                                           {"library", "tolvanetestmodule"},
                                                           {"slotId", QString::number(slot)}})),
              "33")
        << serviceLog();

    // The module behaves from now on: the same service signs with it, not restarted.
    ASSERT_TRUE(QFile::remove(QString::fromStdString(controlFile())));
    EXPECT_EQ(responseCodeOf(askServicePatiently(root(), signing)), "0") << serviceLog();
    EXPECT_EQ(velk::platform::findProcessesByExecutable(velk::platform::serviceExecutablePath()),
              QVector<pid_t>{service});
    EXPECT_EQ(countOf(serviceLog(), StartedRecord), 1u);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(record())));

    TolvaneDiagnoze *later = readinessWindow();
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->findChild<QLabel *>(QStringLiteral("unfinishedCommand")), nullptr);
    later->close();
}

// A service killed outright leaves its record: the manager starts another, which removes it, and
// the readiness window tells of nothing.
// The tray's restart of the real service is told once the new service answers "initialize" as a
// page asks it: the manager's own question reaches the service of its user.
TEST_F(ManagerWithService, TheTraysRestartIsToldOnceTheNewServiceAnswers)
{
    manager->startAllServices();
    const pid_t first = waitForServiceStart(1);
    ASSERT_NE(first, 0) << serviceLog();
    LogRecordCapture log;
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    trayEntry(QStringLiteral("Servisi Yeniden Başlat"))->trigger();
    const pid_t second = waitForServiceStart(2);
    ASSERT_NE(second, 0) << serviceLog();
    EXPECT_NE(second, first);
    const std::string answered = "Tolvane Manager: The restarted TolvaneService (pid " + std::to_string(second) + ") answers";
    ASSERT_TRUE(waitFor([&] { return log.count(answered) == 1; }, ServiceStartMs)) << log.dump() << serviceLog();
    RecordProperty("restart_told_after_ms", int(sinceAsked.elapsed()));
    EXPECT_EQ(log.countContaining("did not answer"), 0) << log.dump();
    EXPECT_EQ(log.countContaining("ended before it answered"), 0) << log.dump();
}

TEST_F(ManagerWithService, ARecordLeftByAKilledServiceIsRemovedByTheNextStart)
{
    manager->startAllServices();
    const pid_t killed = waitForServiceStart(1);
    ASSERT_NE(killed, 0) << serviceLog();
    // As that service writes it when a command outlives the bound.
    const qint64 since = QDateTime::currentSecsSinceEpoch() - 190;
    writeFile(record(),
              QByteArray::number(killed) + "\n" + QByteArray::number(since) + "\nsignCAdES_BES\ntolvanetestmodule\n");
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    TolvaneDiagnoze *window = readinessWindow();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    ASSERT_NE(window, nullptr);
    const QLabel *sentence = window->findChild<QLabel *>(QStringLiteral("unfinishedCommand"));
    ASSERT_NE(sentence, nullptr);
    expectUnfinishedSentence(sentence->text(), since, before, after);
    window->close();

    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // The manager starts it again, as after any crash.
    const pid_t again = waitForServiceStart(2);
    ASSERT_NE(again, 0) << serviceLog();
    EXPECT_NE(again, killed);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(record()))) << "the killed service's record is left";
    TolvaneDiagnoze *later = readinessWindow();
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->findChild<QLabel *>(QStringLiteral("unfinishedCommand")), nullptr);
}

} // namespace
