// The four programs installed by `cmake --install` into a temporary prefix and run from there
// with a private home on the X display (Xvfb with trayer as the tray host): the manager starts the
// service from its own folder and the readiness window finds it installed, running and answering;
// scripts/run-main.sh runs the manager from the prefix (or the service when there is no display)
// and a Ctrl-C ends what it started; a second run replaces the suite the first one runs; without a
// display, a service of another installation left on the port is named.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "service-process.h"
#include "softhsm-fixture.h"
#include "test-support.h"
#include "token-slots.h"
#include "velk-platform-process.h"
#include "velk-runtime.h"

using namespace tolvane::test;

namespace {

const char *const PROGRAMS[] = {"tolvane-management", "tolvane-service-macosx", "tolvane-pkcs11-host",
                                "tolvane-trust-stores", "tolvane-bes-macosx"};

bool serviceListens()
{
    return velk::runtime::isPortUsed(16357, "127.0.0.1");
}

// Whether a window titled `title` is mapped and viewable on the test's display, as xwininfo sees it.
bool windowMapped(const std::string &title)
{
    std::string tree;
    if (runCommand("xwininfo -root -tree 2>/dev/null", &tree) != 0)
        return false;
    for (const QByteArray &line : QByteArray::fromStdString(tree).split('\n')) {
        const QByteArray text = line.trimmed();
        if (!text.contains(QByteArray::fromStdString(" \"" + title + "\": ")))
            continue;
        std::string info;
        const std::string id = text.left(text.indexOf(' ')).toStdString();
        if (runCommand("xwininfo -id " + shellQuote(id) + " 2>/dev/null", &info) == 0 &&
            info.find("Map State: IsViewable") != std::string::npos)
            return true;
    }
    return false;
}

// A program started by the test, its output into a file; killed and reaped when the guard goes.
class Started {
public:
    Started(const std::string &program, const std::vector<std::string> &arguments,
            const std::vector<std::pair<std::string, std::string>> &environment, const std::string &output)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (spawnProcess(&pid_, program, arguments, environment, actions) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Started()
    {
        if (pid_ > 0)
            reapChild(pid_, 0);
    }
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;

    pid_t pid() const { return pid_; }
    // The wait status once it ended within the time; -1 (and killed) otherwise.
    int reaped(int milliseconds)
    {
        bool killed = false;
        const int status = reapChild(pid_, milliseconds, &killed);
        pid_ = -1;
        return killed ? -1 : status;
    }

private:
    pid_t pid_ = -1;
};

class InstalledPrefix : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        installed = new TempDir();
        std::string output;
        installStatus = installIntoPrefix(&output);
        installOutput = output;
    }
    // Again after a test removed what it installed.
    static int installIntoPrefix(std::string *output)
    {
        // Under the tree's install lock: the install records itself in the tree's one manifest file.
        return runCommand("flock " + shellQuote(binaryPath("install.lock")) + " cmake --install " +
                              shellQuote(binaryPath(".")) + " --prefix " + shellQuote(prefix()),
                          output);
    }
    static void TearDownTestSuite()
    {
        delete installed;
        installed = nullptr;
    }

    void SetUp() override
    {
        ASSERT_EQ(installStatus, 0) << installOutput;
        for (const char *program : PROGRAMS)
            ASSERT_EQ(::access(bin(program).c_str(), X_OK), 0) << bin(program);
        ASSERT_FALSE(serviceListens()) << "another program listens on 127.0.0.1:16357";
        ASSERT_EQ(::mkdir(home.file("run").c_str(), 0700), 0);
    }
    void TearDown() override
    {
        for (const char *program : PROGRAMS)
            velk::platform::endProcessesByExecutable(QString::fromStdString(bin(program)), 1000);
    }

    static std::string prefix() { return installed->file("prefix"); }
    static std::string bin(const std::string &program) { return prefix() + "/bin/" + program; }
    std::vector<std::pair<std::string, std::string>> environment() const
    {
        return {{"HOME", home.path()}, {"XDG_RUNTIME_DIR", home.file("run")}};
    }
    std::string managerLog() const
    {
        return readFile(home.file("Library/Logs/Tolvane/tolvane-management.log")).toStdString();
    }
    // The certificates the service lists for the request (hexadecimal DER of each item answered 0).
    QStringList askInstalledService(const QJsonObject &request) const
    {
        std::string body;
        runCommand("curl -sS --max-time 60 --cacert " +
                       shellQuote(home.file(".local/share/tolvane-service-macosx/LocalTLS/tolvane-localhost-root-ca.pem")) +
                       " " + shellQuote(jsonpUrl("cb", request)),
                   &body);
        QStringList listed;
        if (body.size() < 4 || body.compare(0, 3, "cb(") != 0 || body.back() != ')')
            return listed;
        for (const QJsonValue &item : QJsonDocument::fromJson(QByteArray::fromStdString(body.substr(3, body.size() - 4))).array()) {
            if (item.toObject().value("responseCode").toString() == QLatin1String("0"))
                listed << item.toObject().value("certificateHex").toString();
        }
        return listed;
    }
    static QVector<pid_t> running(const char *program)
    {
        return withoutForkedChildren(velk::platform::findProcessesByExecutable(QString::fromStdString(bin(program))));
    }
    // The main script run from the prefix without installing or building, in a session of its
    // own, so that a signal to its process group is what a terminal's Ctrl-C sends.
    Started runMainScript(std::vector<std::pair<std::string, std::string>> extra,
                          const std::string &output = "script-output.txt") const
    {
        std::vector<std::pair<std::string, std::string>> variables = environment();
        variables.insert(variables.end(), {{"TOLVANE_RUN_ONLY", "1"}, {"TOLVANE_PREFIX", prefix()}});
        variables.insert(variables.end(), extra.begin(), extra.end());
        return Started("/usr/bin/setsid", {"bash", sourcePath("scripts/run-main.sh")}, variables, home.file(output));
    }
    // The whole display, for a look at what the start showed.
    static void saveDisplay(const std::string &name)
    {
        QDir().mkpath(QStringLiteral(TOLVANE_SCREENSHOT_DIR));
        runCommand("import -window root " + shellQuote(std::string(TOLVANE_SCREENSHOT_DIR) + "/" + name + ".png") +
                   " 2>/dev/null");
    }
    std::string scriptOutput(const std::string &output = "script-output.txt") const
    {
        return readFile(home.file(output)).toStdString();
    }

    static TempDir *installed;
    static int installStatus;
    static std::string installOutput;
    TempDir home;
};

TempDir *InstalledPrefix::installed = nullptr;
int InstalledPrefix::installStatus = -1;
std::string InstalledPrefix::installOutput;

TEST_F(InstalledPrefix, TheManagerStartsTheServiceBesideItAndItsReadinessWindowFindsAllReady)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the manager needs an X display (ctest gives it one of its own; by hand, tests/rig/display.sh start)";
    Started manager(bin("tolvane-management"), {}, environment(), home.file("manager-output.txt"));
    ASSERT_GT(manager.pid(), 0);
    ASSERT_TRUE(waitUntil(serviceListens, 60000)) << managerLog();
    const QVector<pid_t> services = running("tolvane-service-macosx");
    ASSERT_EQ(services.size(), 1) << managerLog();
    EXPECT_EQ(parentOf(services[0]), manager.pid());
    EXPECT_NE(managerLog().find("Tolvane Manager: Connectivity status is 0"), std::string::npos) << managerLog();
    EXPECT_NE(managerLog().find("Tolvane Manager: Started TolvaneService (pid "), std::string::npos) << managerLog();
    EXPECT_EQ(managerLog().find("No system tray is available"), std::string::npos) << managerLog();

    // The readiness window as a program in the prefix's bin/ shows it; the host-name row looks
    // up a local name. Without GL: the GLX integration's driver, unloaded at the end, leaves an
    // allocation that a sanitizer build reports as a leak.
    const std::string probe = bin("tolvane-readiness-probe");
    ASSERT_TRUE(QFile::copy(QStringLiteral(TOLVANE_READINESS_PROBE), QString::fromStdString(probe)));
    QDir().mkpath(QStringLiteral(TOLVANE_SCREENSHOT_DIR));
    std::string rows;
    const int status = runCommand("env HOME=" + shellQuote(home.path()) + " TOLVANE_READINESS_HOST=localhost QT_XCB_GL_INTEGRATION=none " +
                                      shellQuote(probe) + " " +
                                      shellQuote(std::string(TOLVANE_SCREENSHOT_DIR) + "/readiness-installed.png") +
                                      " 2>/dev/null",
                                  &rows);
    QFile::remove(QString::fromStdString(probe));
    ASSERT_EQ(status, 0) << rows;
    const QStringList lines = QString::fromStdString(rows).trimmed().split(QLatin1Char('\n'));
    const QStringList titles = {QStringLiteral("Internet Bağlantısı"), QStringLiteral("e-İmza Uygulaması Yüklü"),
                                QStringLiteral("e-İmza Servisi Çalışıyor"), QStringLiteral("e-İmza Servisine Erişim")};
    ASSERT_EQ(lines.size(), titles.size()) << rows;
    for (int i = 0; i < titles.size(); ++i)
        EXPECT_EQ(lines[i], titles[i] + QStringLiteral("\tHazır")) << rows;
}

TEST_F(InstalledPrefix, TheMainScriptRunsTheManagerFromThePrefixAndCtrlCEndsItAndItsService)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the manager needs an X display (ctest gives it one of its own; by hand, tests/rig/display.sh start)";
    Started script = runMainScript({});
    ASSERT_GT(script.pid(), 0);
    ASSERT_TRUE(waitUntil(serviceListens, 60000)) << scriptOutput() << managerLog();
    const QVector<pid_t> managers = running("tolvane-management");
    ASSERT_EQ(managers.size(), 1) << scriptOutput();
    const QVector<pid_t> services = running("tolvane-service-macosx");
    ASSERT_EQ(services.size(), 1) << scriptOutput();
    EXPECT_EQ(parentOf(services[0]), managers[0]);
    for (const std::string &line : {"programs:    " + prefix() +
                                        "/bin/ (tolvane-management, tolvane-service-macosx, tolvane-pkcs11-host, "
                                        "tolvane-trust-stores, tolvane-bes-macosx)\n",
                                    "logs:        " + home.path() + "/Library/Logs/Tolvane/",
                                    std::string("status page: https://127.0.0.1:16357/")})
        EXPECT_NE(scriptOutput().find(line), std::string::npos) << scriptOutput();

    ASSERT_EQ(::kill(-script.pid(), SIGINT), 0);
    const int status = script.reaped(15000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << scriptOutput();
    EXPECT_TRUE(waitUntil([] { return running("tolvane-management").isEmpty(); }, PatientMs)) << "the manager still runs";
    EXPECT_TRUE(waitUntil([] { return running("tolvane-service-macosx").isEmpty(); }, PatientMs))
        << "the service still runs";
}

TEST_F(InstalledPrefix, WithoutADisplayTheMainScriptRunsTheServiceInTheForegroundUntilCtrlC)
{
    Started script = runMainScript({{"DISPLAY", ""}});
    ASSERT_GT(script.pid(), 0);
    ASSERT_TRUE(waitUntil(serviceListens, 60000)) << scriptOutput();
    EXPECT_TRUE(running("tolvane-management").isEmpty());
    // exec: the script's own process is the service.
    EXPECT_EQ(running("tolvane-service-macosx"), QVector<pid_t>{script.pid()});
    EXPECT_NE(scriptOutput().find("no display"), std::string::npos) << scriptOutput();

    ASSERT_EQ(::kill(-script.pid(), SIGINT), 0);
    const int status = script.reaped(15000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_TRUE(waitUntil([] { return !serviceListens(); }, PatientMs));
}

// A service of another installation left on the port (its manager was killed): the script
// without a display names it, with the command that ends it, and ends with the service's status
// for a held port before it announces the run, leaving it.
TEST_F(InstalledPrefix, WithoutADisplayTheMainScriptNamesAServiceLeftOnThePortAndHowToEndIt)
{
    const std::string other = home.file("other/tolvane-service-macosx");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home.file("other"))));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(bin("tolvane-service-macosx")), QString::fromStdString(other)));
    Started left(other, {}, environment(), home.file("left-output.txt"));
    ASSERT_GT(left.pid(), 0);
    ASSERT_TRUE(waitUntil(serviceListens, 60000)) << readFile(home.file("left-output.txt")).toStdString();

    Started script = runMainScript({{"DISPLAY", ""}});
    ASSERT_GT(script.pid(), 0);
    const int status = script.reaped(15000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << scriptOutput();
    const std::string pid = std::to_string(left.pid());
    for (const std::string &line : {std::string("another program holds 127.0.0.1:16357"),
                                    "  process " + pid + ": " + other + "\n", "End it with  kill " + pid + " "})
        EXPECT_NE(scriptOutput().find(line), std::string::npos) << line << "\n" << scriptOutput();
    EXPECT_EQ(scriptOutput().find("the signing service runs"), std::string::npos) << scriptOutput();
    EXPECT_TRUE(running("tolvane-service-macosx").isEmpty()) << "no second service";
    EXPECT_EQ(velk::platform::findProcessesByExecutable(QString::fromStdString(other)), QVector<pid_t>{left.pid()})
        << "the first left";
}

// The main script run again while the first run's suite runs, after an installation put new
// program files in the prefix and with a token's configuration now in its environment: the
// running manager and service are ended and named, and the suite that runs is the new one, which
// reaches the token the first one could not.
TEST_F(InstalledPrefix, ASecondRunOfTheMainScriptReplacesTheRunningSuite)
{
#if !TOLVANE_HAS_SOFTHSM2_ROW
    GTEST_SKIP() << "the test configuration's SoftHSM2 row is not built in (TOLVANE_TEST_SMARTCARD_CONFIG)";
#endif
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the manager needs an X display (ctest gives it one of its own; by hand, tests/rig/display.sh start)";
    Started first = runMainScript({{"SOFTHSM2_CONF", home.file("no-softhsm2.conf")}}, "first-output.txt");
    ASSERT_GT(first.pid(), 0);
    ASSERT_TRUE(waitUntil(serviceListens, 60000)) << scriptOutput("first-output.txt") << managerLog();
    ASSERT_TRUE(waitUntil([&] { return scriptOutput("first-output.txt").find("the tray manager runs") != std::string::npos; },
                          10000))
        << scriptOutput("first-output.txt");
    const QVector<pid_t> managers = running("tolvane-management");
    const QVector<pid_t> services = running("tolvane-service-macosx");
    ASSERT_EQ(managers.size(), 1) << scriptOutput("first-output.txt");
    ASSERT_EQ(services.size(), 1) << scriptOutput("first-output.txt");

    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    const int32_t slot = slotOfTokenLabel(QString::fromLatin1(SoftHsmFixture::modulePath()), hsm.firstToken().label);
    ASSERT_GE(slot, 0);
    const QJsonObject listing{{"action", "listSignerCertificatesAsJSON"}, {"transactionUUID", "tx-list"},
                              {"library", "softhsm2"}, {"slotId", QString::number(slot)}};
    const QString signer = QString::fromLatin1(hsm.signerCertificate().der.toHex());
    EXPECT_FALSE(askInstalledService(listing).contains(signer)) << "the first suite has no token";

    // As `cmake --install` writes them: new files in the programs' places.
    for (const char *program : PROGRAMS) {
        const QString path = QString::fromStdString(bin(program));
        ASSERT_TRUE(QFile::copy(path, path + QStringLiteral(".new")));
        ASSERT_EQ(::rename((bin(program) + ".new").c_str(), bin(program).c_str()), 0);
    }
    Started second = runMainScript({{"SOFTHSM2_CONF", hsm.configPath()}}, "second-output.txt");
    ASSERT_GT(second.pid(), 0);
    ASSERT_TRUE(waitUntil([&] { return scriptOutput("second-output.txt").find("the tray manager runs") != std::string::npos; },
                          60000))
        << scriptOutput("second-output.txt");
    const std::string said = scriptOutput("second-output.txt");
    EXPECT_NE(said.find("ended " + bin("tolvane-management") + " (process " + std::to_string(managers[0]) +
                        "): this run replaces it\n"),
              std::string::npos)
        << said;
    // The first script ends with its manager.
    EXPECT_NE(first.reaped(10000), -1) << scriptOutput("first-output.txt");

    ASSERT_TRUE(waitUntil(serviceListens, 60000)) << said << managerLog();
    for (const char *program : {"tolvane-management", "tolvane-service-macosx"}) {
        const QVector<pid_t> now = running(program);
        ASSERT_EQ(now.size(), 1) << program << "\n" << said;
        EXPECT_FALSE(managers.contains(now[0]) || services.contains(now[0])) << program << " is the first run's";
        char target[4096] = {};
        const ssize_t length = ::readlink(("/proc/" + std::to_string(now[0]) + "/exe").c_str(), target, sizeof target - 1);
        EXPECT_EQ(std::string(target, length > 0 ? std::size_t(length) : 0), bin(program)) << "runs the new file";
    }
    EXPECT_TRUE(askInstalledService(listing).contains(signer));

    ASSERT_EQ(::kill(-second.pid(), SIGINT), 0);
    const int status = second.reaped(15000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << scriptOutput("second-output.txt");
}

// With the tray: the main script says what became of the service, from the manager's start on.
// A port held by another program ends the service (status 3): the script names the holder and
// how to start the service again, as the tray's balloon does; the manager runs on.
TEST_F(InstalledPrefix, WithTheTrayTheMainScriptSaysWhatBecameOfTheService)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the manager needs an X display (ctest gives it one of its own; by hand, tests/rig/display.sh start)";
    const std::string other = home.file("other/tolvane-service-macosx");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home.file("other"))));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(bin("tolvane-service-macosx")), QString::fromStdString(other)));
    const struct {
        const char *what;
        bool held;
    } cases[] = {{"free port", false}, {"port held by another program", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Started> holder;
        if (c.held) {
            holder = std::make_unique<Started>(other, std::vector<std::string>{}, environment(), home.file("holder-output.txt"));
            ASSERT_TRUE(waitUntil(serviceListens, 60000));
        }
        const std::string output = std::string("tray-") + (c.held ? "held" : "free") + ".txt";
        Started script = runMainScript({}, output);
        ASSERT_GT(script.pid(), 0);
        // The last line said of it.
        const std::string outcome = c.held ? "the tray manager starts the service here by itself"
                                           : "the signing service listens on 127.0.0.1:16357\n";
        ASSERT_TRUE(waitUntil([&] { return scriptOutput(output).find(outcome) != std::string::npos; }, 70000))
            << scriptOutput(output) << managerLog();
        if (c.held) {
            const std::string pid = std::to_string(holder->pid());
            for (const std::string &line : {std::string("run-main.sh: the signing service ended: another program holds "
                                                        "127.0.0.1:16357 (status 3); the tray manager runs on and starts "
                                                        "it here by itself once the port is free.\n"),
                                            "  process " + pid + ": " + other + "\n",
                                            "End it with  kill " + pid + "  and the tray manager starts the service "
                                            "here by itself"})
                EXPECT_NE(scriptOutput(output).find(line), std::string::npos) << line << "\n" << scriptOutput(output);
            EXPECT_NE(managerLog().find("Tray warning: Tolvane Servisi başlatılamadı: 16357 numaralı bağlantı noktası "
                                        "başka bir program tarafından kullanılıyor. Bağlantı noktası boşalınca "
                                        "servis burada kendiliğinden başlar."),
                      std::string::npos)
                << managerLog();
            EXPECT_EQ(running("tolvane-management").size(), 1) << "the manager runs on";
            saveDisplay("tray-port-held");
        }
        ASSERT_EQ(::kill(-script.pid(), SIGINT), 0);
        EXPECT_NE(script.reaped(15000), -1);
        TearDown();
    }
}

// What ended a tray run's suite, in one line, with the status the README names: a later run (one
// that only installs starts nothing, and says so), the uninstaller, another program's signal.
TEST_F(InstalledPrefix, ATrayRunSaysWhatEndedItsSuite)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the manager needs an X display (ctest gives it one of its own; by hand, tests/rig/display.sh start)";
    const std::string uninstaller = "bash " + shellQuote(sourcePath("scripts/uninstall.sh"));
    const struct {
        const char *what;
        std::string ender;
        std::string line;
        int status;
    } cases[] = {
        {"a later run", "bash " + shellQuote(sourcePath("scripts/run-main.sh")),
         "run-main.sh: a later run of run-main.sh ended this suite: its tray manager and signing service are ended (status 0).\n", 0},
        {"the uninstaller", uninstaller,
         "run-main.sh: scripts/uninstall.sh removed this suite: its tray manager and signing service are ended (status 0).\n", 0},
        {"another program", "kill -TERM $(pgrep -x -P $SCRIPT tolvane-managem)",
         "run-main.sh: the tray manager was ended by signal TERM from another program (status 143)", 143},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Started script = runMainScript({}, "ended-output.txt");
        ASSERT_GT(script.pid(), 0);
        ASSERT_TRUE(waitUntil([&] { return scriptOutput("ended-output.txt").find("the signing service listens") != std::string::npos; },
                              70000))
            << scriptOutput("ended-output.txt") << managerLog();
        std::string said;
        runCommand("env HOME=" + shellQuote(home.path()) + " XDG_RUNTIME_DIR=" + shellQuote(home.file("run")) +
                       " TOLVANE_RUN_ONLY=1 TOLVANE_BUILD_ONLY=1 TOLVANE_PREFIX=" + shellQuote(prefix()) +
                       " SCRIPT=" + std::to_string(script.pid()) + " sh -c " + shellQuote(c.ender) + " 2>&1",
                   &said);
        const int status = script.reaped(15000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << "\n" << scriptOutput("ended-output.txt");
        EXPECT_NE(scriptOutput("ended-output.txt").find(c.line), std::string::npos) << scriptOutput("ended-output.txt");
        if (c.ender.rfind("bash " + shellQuote(sourcePath("scripts/run-main.sh")), 0) == 0) {
            EXPECT_NE(said.find("ended " + bin("tolvane-management") + " (process "), std::string::npos) << said;
            EXPECT_NE(said.find("its files are replaced, and this run starts nothing\n"), std::string::npos) << said;
            EXPECT_NE(said.find("The suite that ran is ended and nothing is started: start Tolvane from the "
                                "applications menu"),
                      std::string::npos)
                << said;
            EXPECT_TRUE(running("tolvane-management").isEmpty()) << said;
        }
        // A manager ended by a signal leaves its service (see the README); the fixture ends it.
        TearDown();
        EXPECT_TRUE(waitUntil([] { return !serviceListens(); }, PatientMs));
        if (c.ender == uninstaller) {
            std::string output;
            ASSERT_EQ(installIntoPrefix(&output), 0) << output;
        }
    }
}

// A logout: the session's display goes, and the manager with it (the toolkit ends it with status
// 1). The script's end line says the session ended, not a failure's status. The display is an
// Xvfb of the test's own (with its tray host), so that it can go while the test's stays.
TEST_F(InstalledPrefix, ATrayRunSaysALogoutEndedItsSuite)
{
    Started xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-nolock", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                 {}, home.file("xvfb.txt"));
    ASSERT_GT(xvfb.pid(), 0);
    // Its display number, the last line once it takes clients (its messages share the file).
    bool numbered = false;
    const auto number = [&] { return readFile(home.file("xvfb.txt")).trimmed().split('\n').last().toInt(&numbered); };
    ASSERT_TRUE(waitUntil([&] { number(); return numbered; }, 30000)) << readFile(home.file("xvfb.txt")).toStdString();
    const std::string display = ":" + std::to_string(number());
    Started trayer("/usr/bin/trayer", {"--edge", "top", "--align", "right"}, {{"DISPLAY", display}},
                   home.file("trayer.txt"));
    std::string said;
    ASSERT_EQ(runCommand("DISPLAY=" + display + " /usr/bin/python3 " + shellQuote(sourcePath("scripts/tray-owned.py")) +
                             " --wait 30",
                         &said),
              0)
        << said;

    Started script = runMainScript({{"DISPLAY", display}}, "logout-output.txt");
    ASSERT_GT(script.pid(), 0);
    ASSERT_TRUE(waitUntil([&] { return scriptOutput("logout-output.txt").find("the signing service listens") != std::string::npos; },
                          70000))
        << scriptOutput("logout-output.txt") << managerLog();
    EXPECT_EQ(trayer.reaped(0), -1);
    EXPECT_EQ(xvfb.reaped(0), -1);
    const int status = script.reaped(30000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << scriptOutput("logout-output.txt");
    EXPECT_NE(scriptOutput("logout-output.txt")
                  .find("run-main.sh: the session on display " + display + " ended (a logout), and the tray manager with it (status 0).\n"),
              std::string::npos)
        << scriptOutput("logout-output.txt");
    EXPECT_EQ(scriptOutput("logout-output.txt").find("status 1"), std::string::npos) << scriptOutput("logout-output.txt");
}

// Without a display, on a terminal, at a first start beside a Firefox profile: the terminal has
// the few lines that say where things are, and no line of the set-up's detail (the root's
// addition to the profile among them); the log file keeps that detail at its level.
TEST_F(InstalledPrefix, WithoutADisplayATerminalShowsOnlyWhereThingsAreAndWhatFailed)
{
    const std::string profile = home.file(".mozilla/firefox/test.default");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(profile)));
    ASSERT_EQ(runCommand("certutil -N -d sql:" + shellQuote(profile) + " --empty-password"), 0);
    // script(1) gives the run a terminal.
    Started terminal("/usr/bin/script",
                     {"-qfec", "bash " + shellQuote(sourcePath("scripts/run-main.sh")), home.file("terminal.txt")},
                     [&] {
                         std::vector<std::pair<std::string, std::string>> variables = environment();
                         variables.insert(variables.end(), {{"TOLVANE_RUN_ONLY", "1"}, {"TOLVANE_PREFIX", prefix()}, {"DISPLAY", ""}});
                         return variables;
                     }(),
                     home.file("script-output.txt"));
    ASSERT_GT(terminal.pid(), 0);
    ASSERT_TRUE(waitUntil(serviceListens, 60000)) << scriptOutput("terminal.txt");
    ASSERT_TRUE(waitUntil([&] { return scriptOutput("terminal.txt").find("Listening on https://127.0.0.1:16357/") != std::string::npos; },
                          10000))
        << scriptOutput("terminal.txt");
    TearDown();
    EXPECT_NE(terminal.reaped(15000), -1);

    const std::string shown = scriptOutput("terminal.txt");
    for (const std::string &line : {"programs:    " + prefix() + "/bin/", "logs:        " + home.path() + "/Library/Logs/Tolvane/",
                                    "Log file path: " + home.path() + "/Library/Logs/Tolvane/tolvane-service.log"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
    for (const char *detail : {"certutil", "[Velk", "OpenSSL", "HttpListener"})
        EXPECT_EQ(shown.find(detail), std::string::npos) << detail << "\n" << shown;
    EXPECT_LE(QString::fromStdString(shown).count(QLatin1Char('\n')), 16) << shown;
    const std::string log = readFile(home.file("Library/Logs/Tolvane/tolvane-service.log")).toStdString();
    for (const std::string &record : {"[NssTrustStore][WRITE] add sql:" + profile,
                                      std::string("INFO [default] [VelkMacFirefoxNssInstaller][DONE] successCount="),
                                      std::string("DEBUG [default] HttpListener: Listening on port 16357")})
        EXPECT_NE(log.find(record), std::string::npos) << record << "\n" << log;
}

// The menu entry, its icon and the start at login: in the prefix as `cmake --install` wrote them,
// and the copies the main script puts where the session reads them (here the test's own data and
// configuration folders). desktop-file-validate and dex are the references.
class DesktopEntries : public InstalledPrefix {
protected:
    void SetUp() override
    {
        InstalledPrefix::SetUp();
        ASSERT_EQ(runCommand("command -v desktop-file-validate && command -v dex"), 0)
            << "apt-get install desktop-file-utils dex";
    }
    std::string dataHome() const { return home.file("data"); }
    std::string configHome() const { return home.file("config"); }
    std::string menuCopy() const { return dataHome() + "/applications/app.tolvane.Tolvane.desktop"; }
    std::string iconCopy() const { return dataHome() + "/icons/hicolor/64x64/apps/app.tolvane.Tolvane.png"; }
    std::string autostartCopy() const { return configHome() + "/autostart/app.tolvane.Tolvane.desktop"; }
    static std::vector<std::string> prefixFiles()
    {
        return {prefix() + "/share/applications/app.tolvane.Tolvane.desktop",
                prefix() + "/share/icons/hicolor/64x64/apps/app.tolvane.Tolvane.png",
                prefix() + "/etc/xdg/autostart/app.tolvane.Tolvane.desktop"};
    }
    std::vector<std::pair<std::string, std::string>> xdg() const
    {
        return {{"XDG_DATA_HOME", dataHome()}, {"XDG_CONFIG_HOME", configHome()}};
    }
    // The main script that only installs: it starts nothing and puts the copies in place.
    void placeCopies(const std::vector<std::pair<std::string, std::string>> &more = {})
    {
        std::vector<std::pair<std::string, std::string>> extra = xdg();
        extra.push_back({"TOLVANE_BUILD_ONLY", "1"});
        extra.insert(extra.end(), more.begin(), more.end());
        Started script = runMainScript(extra, "place-output.txt");
        ASSERT_GT(script.pid(), 0);
        const int status = script.reaped(30000);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << scriptOutput("place-output.txt");
    }
    std::string withEnvironment(const std::vector<std::pair<std::string, std::string>> &variables,
                                const std::string &command) const
    {
        std::string line = "env HOME=" + shellQuote(home.path()) + " XDG_RUNTIME_DIR=" + shellQuote(home.file("run"));
        for (const auto &variable : variables)
            line += " " + variable.first + "=" + shellQuote(variable.second);
        return line + " " + command;
    }
    static std::string keyOf(const std::string &entry, const std::string &key)
    {
        for (const QByteArray &line : readFile(entry).split('\n')) {
            if (line.startsWith(QByteArray::fromStdString(key + "=")))
                return line.mid(int(key.size()) + 1).toStdString();
        }
        return {};
    }
};

TEST_F(DesktopEntries, TheMainScriptPutsValidEntriesNamingThePrefixsManagerWhereTheSessionReadsThem)
{
    placeCopies();
    const std::string manager = bin("tolvane-management");
    // The menu's start opens the window; the start at login's is the manager alone.
    const std::pair<std::string, std::string> entries[] = {{prefixFiles()[0], manager + " --show"},
                                                           {prefixFiles()[2], manager},
                                                           {menuCopy(), manager + " --show"},
                                                           {autostartCopy(), manager}};
    for (const auto &[entry, exec] : entries) {
        SCOPED_TRACE(entry);
        std::string said;
        EXPECT_EQ(runCommand("desktop-file-validate " + shellQuote(entry), &said), 0) << said;
        EXPECT_EQ(said, "");
        EXPECT_EQ(keyOf(entry, "Exec"), exec);
        EXPECT_EQ(keyOf(entry, "TryExec"), manager);
        EXPECT_EQ(keyOf(entry, "Icon"), "app.tolvane.Tolvane");
    }
    const QByteArray icon = readFile(sourcePath("resources/images/tolvane-icon-2019.png"));
    EXPECT_EQ(readFile(prefixFiles()[1]), icon);
    EXPECT_EQ(readFile(iconCopy()), icon);
    for (const std::string &line : {"menu entry:  " + menuCopy() + "\n", "icon:        " + iconCopy() + "\n",
                                     "start at login: " + autostartCopy() + "\n"})
        EXPECT_NE(scriptOutput("place-output.txt").find(line), std::string::npos) << scriptOutput("place-output.txt");
}

// Beside the package (its entries in the system's folders): the main job says that the user's
// entries, of the same names, run this build, and how to go back. Without it, nothing of the kind.
TEST_F(DesktopEntries, BesideThePackageTheMainScriptSaysItsEntriesRunThisBuildAndHowToGoBack)
{
    const std::string said = "the package's Tolvane is installed too";
    // The system's folders are the test's own, whatever this machine has installed.
    const std::pair<std::string, std::string> noSystemConfig{"XDG_CONFIG_DIRS", home.file("no-system-config")};
    placeCopies({{"XDG_DATA_DIRS", home.file("nothing-here")}, noSystemConfig});
    EXPECT_EQ(scriptOutput("place-output.txt").find(said), std::string::npos) << scriptOutput("place-output.txt");

    const std::string system = home.file("system-data");
    QDir().mkpath(QString::fromStdString(system + "/applications"));
    writeFile(system + "/applications/app.tolvane.Tolvane.desktop",
              "[Desktop Entry]\nType=Application\nName=Tolvane\nExec=/usr/bin/tolvane-management --show\n");
    placeCopies({{"XDG_DATA_DIRS", home.file("nothing-here") + ":" + system}, noSystemConfig});
    const std::string output = scriptOutput("place-output.txt");
    for (const std::string &line :
         {said + " (" + system + "/applications/app.tolvane.Tolvane.desktop): the entries above take its place for ",
          "so the applications menu and the login run this build (" + prefix() + "/bin).\n",
          "To go back to the package's: TOLVANE_PREFIX=" + prefix() + " bash scripts/uninstall.sh (removes this "
          "build and these entries), or delete " + menuCopy() + " and " + autostartCopy() + ".\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
}

// As a session starts its autostart entries (only the test's folders are searched), and as the
// menu entry's command line runs alone: the manager from the prefix, and the service beside it.
// With a tray, the menu's first start opens the window and the start at login's opens none.
TEST_F(DesktopEntries, TheStartAtLoginAndTheMenuEntryStartTheManagerAndItsService)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the manager needs an X display (ctest gives it one of its own; by hand, tests/rig/display.sh start)";
    placeCopies();
    std::vector<std::pair<std::string, std::string>> session = xdg();
    session.push_back({"XDG_CONFIG_DIRS", prefix() + "/etc/xdg"});
    const struct {
        const char *how;
        std::string command;
    } starts[] = {
        {"autostart", "dex -a -e GNOME"},
        {"menu", keyOf(menuCopy(), "Exec")},
    };
    for (const auto &start : starts) {
        SCOPED_TRACE(start.how);
        std::string said;
        ASSERT_EQ(runCommand(withEnvironment(session, start.command + " >/dev/null 2>&1 &"), &said), 0) << said;
        ASSERT_TRUE(waitUntil(serviceListens, 60000)) << managerLog();
        const QVector<pid_t> managers = running("tolvane-management");
        const QVector<pid_t> services = running("tolvane-service-macosx");
        ASSERT_EQ(managers.size(), 1);
        ASSERT_EQ(services.size(), 1);
        EXPECT_EQ(parentOf(services[0]), managers[0]);
        const std::string shown = "Tolvane Manager: Showing the manager's window";
        // The window is asked for before the service's start, which the manager records later.
        ASSERT_TRUE(waitUntil([this] { return managerLog().find("Tolvane Manager: Started TolvaneService (pid ") !=
                                          std::string::npos; },
                              PatientMs))
            << managerLog();
        EXPECT_NE(managerLog().find("Tolvane Manager: System tray present at the start"), std::string::npos)
            << managerLog();
        if (std::string(start.how) == "menu") {
            EXPECT_NE(managerLog().find(shown), std::string::npos) << managerLog();
            // Its map, as the display shows it.
            EXPECT_TRUE(waitUntil([] { return windowMapped("Tolvane"); }, PatientMs));
        } else {
            EXPECT_EQ(managerLog().find(shown), std::string::npos) << managerLog();
            EXPECT_FALSE(windowMapped("Tolvane"));
        }
        saveDisplay(std::string("started-from-") + start.how);
        TearDown();
        ASSERT_TRUE(waitUntil([] { return !serviceListens(); }, PatientMs));
    }
}

// A user's copy with Hidden=true over the system's entry, as the README has a user turn the start
// at login off: the session starts nothing.
TEST_F(DesktopEntries, AHiddenUserCopyStartsNothing)
{
    placeCopies();
    QByteArray copy = readFile(autostartCopy());
    copy.append("Hidden=true\n");
    writeFile(autostartCopy(), copy);
    std::vector<std::pair<std::string, std::string>> session = xdg();
    session.push_back({"XDG_CONFIG_DIRS", prefix() + "/etc/xdg"});
    std::string said;
    ASSERT_EQ(runCommand(withEnvironment(session, "dex -a -e GNOME -d -v 2>&1"), &said), 0) << said;
    EXPECT_EQ(said.find("tolvane-management"), std::string::npos) << said;
    ASSERT_EQ(runCommand(withEnvironment(session, "dex -a -e GNOME 2>&1"), &said), 0) << said;
    EXPECT_FALSE(waitUntil([] { return !running("tolvane-management").isEmpty(); }, 3000));
    EXPECT_FALSE(serviceListens());
}

// A user's copy of the start at login that the session reads as turned off, in each form GLib
// reads so (blanks around the key and the value, "1" for true): a later run keeps it. One that
// GLib reads as on is replaced. GLib itself (through Debian's python3-gi) is the reference.
TEST_F(DesktopEntries, ALaterRunKeepsAUserCopyThatTurnsTheStartOffAsGLibReadsIt)
{
    const std::string glibReads =
        "/usr/bin/python3 -c 'import sys\nfrom gi.repository import GLib\nk = GLib.KeyFile()\n"
        "k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
        "def read(key, default):\n"
        "    try:\n        return k.get_boolean(\"Desktop Entry\", key)\n"
        "    except GLib.Error:\n        return default\n"
        "print(\"off\" if read(\"Hidden\", False) or not read(\"X-GNOME-Autostart-enabled\", True) else \"on\")' ";
    ASSERT_EQ(runCommand("/usr/bin/python3 -c 'from gi.repository import GLib'"), 0) << "apt-get install python3-gi";
    const struct {
        const char *line;
        bool off;
    } forms[] = {
        {"Hidden=true", true},
        {"Hidden = true", true},
        {"Hidden=true ", true},
        {"Hidden=1", true},
        {"X-GNOME-Autostart-enabled=false", true},
        {"Hidden=true\nHidden=false", false},
        {"Hidden=TRUE", false},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.line);
        // The row before may have left a copy that is kept.
        QFile::remove(QString::fromStdString(autostartCopy()));
        placeCopies();
        QByteArray copy = readFile(autostartCopy());
        copy.append(form.line).append('\n');
        writeFile(autostartCopy(), copy);
        std::string said;
        ASSERT_EQ(runCommand(glibReads + shellQuote(autostartCopy()), &said), 0) << said;
        ASSERT_EQ(said, form.off ? "off\n" : "on\n") << "GLib reads the table's row otherwise";
        placeCopies();
        if (form.off) {
            EXPECT_EQ(readFile(autostartCopy()), copy);
            EXPECT_NE(scriptOutput("place-output.txt").find("start at login: off (" + autostartCopy()), std::string::npos)
                << scriptOutput("place-output.txt");
        } else {
            EXPECT_EQ(readFile(autostartCopy()), readFile(prefixFiles()[2]));
        }
    }
}

// Each character no desktop entry can hold in the prefix is refused, and named, before anything is
// installed: by `cmake --install` and at once by the main script.
TEST(InstallPrefix, APrefixNoDesktopEntryCanNameIsRefusedNamingTheCharacter)
{
    const struct {
        const char *what;
        std::string part;
        const char *named;
    } characters[] = {
        {"a percent sign", "a%b", "\"%\""},
        {"U+0001", std::string("a\x01" "b"), "U+0001"},
        {"U+007F", std::string("a\x7f" "b"), "U+007F"},
        {"a backslash", "a\\b", "\"\\\""},
        {"a line break", "a\nb", "U+000A"},
    };
    for (const auto &c : characters) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string prefix = dir.file(c.part);
        std::string said;
        EXPECT_NE(runCommand("flock " + shellQuote(binaryPath("install.lock")) + " cmake --install " +
                                 shellQuote(binaryPath(".")) + " --prefix " + shellQuote(prefix) + " 2>&1",
                             &said),
                  0)
            << said;
        EXPECT_NE(said.find(c.named), std::string::npos) << said;
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(prefix))) << said;
        said.clear();
        EXPECT_EQ(runCommand("env HOME=" + shellQuote(dir.path()) + " TOLVANE_PREFIX=" + shellQuote(prefix) +
                                 " TOLVANE_RUN_ONLY=1 DISPLAY= bash " + shellQuote(sourcePath("scripts/run-main.sh")) +
                                 " 2>&1",
                             &said),
                  1)
            << said;
        EXPECT_NE(said.find(c.named), std::string::npos) << said;
        EXPECT_EQ(said.find("programs:"), std::string::npos) << said;
    }
}

// uninstall.sh takes every file away, in the prefix and the copies that name it; a copy that names
// another installation's manager stays, and so does the icon it shows.
TEST_F(DesktopEntries, TheUninstallerRemovesTheEntriesThatNameItsPrefix)
{
    const struct {
        const char *what;
        bool otherInstallation;
    } cases[] = {{"ours", false}, {"another installation's start at login", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        placeCopies();
        if (c.otherInstallation) {
            QByteArray copy = readFile(autostartCopy());
            copy.replace(QByteArray::fromStdString(prefix()), "/opt/other-tolvane");
            writeFile(autostartCopy(), copy);
        }
        std::string said;
        const int status = runCommand(
            withEnvironment({{"TOLVANE_PREFIX", prefix()}, {"XDG_DATA_HOME", dataHome()}, {"XDG_CONFIG_HOME", configHome()}},
                            "bash " + shellQuote(sourcePath("scripts/uninstall.sh")) + " 2>&1"),
            &said);
        EXPECT_EQ(status, 0) << said;
        std::vector<std::string> gone = prefixFiles();
        gone.push_back(menuCopy());
        if (!c.otherInstallation) {
            gone.push_back(iconCopy());
            gone.push_back(autostartCopy());
        }
        for (const std::string &file : gone) {
            EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file))) << file << "\n" << said;
            EXPECT_NE(said.find("removed " + file + "\n"), std::string::npos) << file << "\n" << said;
        }
        if (c.otherInstallation) {
            EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(autostartCopy())));
            EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(iconCopy())));
            EXPECT_NE(said.find("left " + autostartCopy() + ": it does not name " + bin("tolvane-management")),
                      std::string::npos)
                << said;
            QFile::remove(QString::fromStdString(autostartCopy()));
        }
        // The next case installs again.
        std::string output;
        ASSERT_EQ(installIntoPrefix(&output), 0) << output;
    }
}

} // namespace
