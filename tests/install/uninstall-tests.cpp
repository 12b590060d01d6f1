// scripts/uninstall.sh after a user's session: the three programs installed by `cmake --install`
// into a temporary prefix, the manager started from there (it starts the service, which trusts its
// root in the home's NSS database and in a Firefox profile stand-in, each holding a certificate of
// another authority too). The script ends both, leaves no Tolvane root in any NSS database and
// none of the places the README names, and keeps everything else.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QString>

#include "test-support.h"
#include "velk-platform-process.h"
#include "velk-runtime.h"

using namespace tolvane::test;

namespace {

const char *const PROGRAMS[] = {"tolvane-management", "tolvane-service-macosx", "tolvane-bes-macosx"};
const char *const ROOT_NICKNAME = "Tolvane Localhost Root CA";

bool serviceListens()
{
    return velk::runtime::isPortUsed(16357, "127.0.0.1");
}

bool exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string textOf(const std::string &path)
{
    return exists(path) ? readFile(path).toStdString() : std::string();
}

// Ends what is left of the prefix's programs when the test stops early.
class ProgramsEnded {
public:
    explicit ProgramsEnded(std::string bin) : bin_(std::move(bin)) {}
    ~ProgramsEnded()
    {
        for (const char *program : {"tolvane-management", "tolvane-service-macosx"})
            velk::platform::endProcessesByExecutable(QString::fromStdString(bin_ + "/" + program), 1000);
    }
    ProgramsEnded(const ProgramsEnded &) = delete;
    ProgramsEnded &operator=(const ProgramsEnded &) = delete;

private:
    std::string bin_;
};

// The nickname and trust rows of `certutil -L`.
std::string certificatesIn(const std::string &database)
{
    std::string listing;
    runCommand("certutil -L -d sql:" + shellQuote(database), &listing);
    return listing;
}

// The trust attributes of the rows under the nickname.
QStringList trustOf(const std::string &listing, const std::string &nickname)
{
    QStringList trust;
    for (const QString &line : QString::fromStdString(listing).split(QLatin1Char('\n'))) {
        if (line.startsWith(QString::fromStdString(nickname) + QLatin1Char(' ')))
            trust << line.mid(int(nickname.size())).trimmed();
    }
    return trust;
}

int rowsNamed(const std::string &listing, const std::string &nickname)
{
    return int(trustOf(listing, nickname).size());
}

// A self-signed authority certificate with this subject, as PEM in the file.
void makeAuthority(const std::string &subject, const std::string &pem)
{
    const std::string key = pem + ".key";
    std::string output;
    ASSERT_EQ(runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj " + shellQuote(subject) +
                             " -addext basicConstraints=critical,CA:TRUE -keyout " + shellQuote(key) + " -out " +
                             shellQuote(pem),
                         &output),
              0)
        << output;
}

void addCertificate(const std::string &database, const std::string &nickname, const std::string &pem)
{
    std::string output;
    ASSERT_EQ(runCommand("certutil -A -d sql:" + shellQuote(database) + " -n " + shellQuote(nickname) +
                             " -t C,, -i " + shellQuote(pem),
                         &output),
              0)
        << output;
}

// The script run as the user's shell would run it, with these variables.
std::string uninstallCommand(const std::vector<std::pair<std::string, std::string>> &environment,
                             const std::string &prefix, const std::string &arguments)
{
    std::string command = "env";
    for (const auto &[name, value] : environment)
        command += " " + name + "=" + shellQuote(value);
    return command + " TOLVANE_PREFIX=" + shellQuote(prefix) + " bash " + shellQuote(sourcePath("scripts/uninstall.sh")) +
           " " + arguments;
}

void makeDatabase(const std::string &database)
{
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(database)));
    std::string output;
    ASSERT_EQ(runCommand("certutil -N --empty-password -d sql:" + shellQuote(database), &output), 0) << output;
}

} // namespace

TEST(Uninstall, AfterASessionNoRootStaysTrustedAndNoneOfTheNamedPlacesRemains)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the manager needs an X display (tests/rig/display.sh start)";
    ASSERT_FALSE(serviceListens()) << "another program listens on 127.0.0.1:16357";
    TempDir dir;
    const std::string prefix = dir.file("prefix");
    const std::string home = dir.file("home");
    std::string output;
    ASSERT_EQ(runCommand("cmake --install " + shellQuote(binaryPath(".")) + " --prefix " + shellQuote(prefix), &output),
              0)
        << output;

    // XDG folders away from their defaults: the script must take them from the variables.
    const std::string config = home + "/settings";
    const std::string data = home + "/data";
    const std::string runtime = home + "/run";
    const std::string nssdb = home + "/.pki/nssdb";
    const std::string firefox = home + "/.mozilla/firefox/stand-in.default-release";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home)));
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const std::string other = dir.file("other-root.pem");
    makeAuthority("/CN=Other Root/O=Another Authority", other);
    for (const std::string &database : {nssdb, firefox}) {
        makeDatabase(database);
        addCertificate(database, "Other Root", other);
    }
    // What is not Tolvane's, beside what is.
    const std::vector<std::string> kept = {config + "/other/keep.conf", data + "/other/keep", runtime + "/other.sock",
                                           firefox + "/prefs.js"};
    for (const std::string &file : kept) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(file)).path()));
        writeFile(file, "not Tolvane's\n");
    }

    const std::vector<std::pair<std::string, std::string>> environment = {
        {"HOME", home}, {"XDG_CONFIG_HOME", config}, {"XDG_DATA_HOME", data}, {"XDG_RUNTIME_DIR", runtime}};
    const std::string serviceLog = home + "/Library/Logs/Tolvane/tolvane-service.log";
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, dir.file("manager-output.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t manager = -1;
        const int spawned = spawnProcess(&manager, prefix + "/bin/tolvane-management", {}, environment, actions);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        const ProgramsEnded guard(prefix + "/bin");
        const bool trusted = waitUntil(
            [&] {
                const std::string log = textOf(serviceLog);
                return log.find("Firefox NSS injection succeeded") != std::string::npos &&
                       log.find("login keychain trust installation succeeded") != std::string::npos;
            },
            60000);
        ASSERT_TRUE(waitUntil(serviceListens, 30000));
        ASSERT_TRUE(trusted && exists(runtime + "/com.tolvane.desktop.bus"))
            << textOf(serviceLog) << textOf(dir.file("manager-output.txt"));

        // A renewed root left under the same nickname by an earlier installation.
        const std::string renewed = dir.file("renewed-root.pem");
        makeAuthority("/CN=" + std::string(ROOT_NICKNAME), renewed);
        for (const std::string &database : {nssdb, firefox}) {
            addCertificate(database, ROOT_NICKNAME, renewed);
            ASSERT_GE(rowsNamed(certificatesIn(database), ROOT_NICKNAME), 2) << certificatesIn(database);
        }
        // The AKIS module where the README has it put; a run without a private runtime folder and
        // the certificate wizard leave the rest.
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(prefix + "/bin/drivers/akis/x64")));
        writeFile(prefix + "/bin/drivers/akis/x64/libakisp11.so", "module\n");
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home + "/.tolvane-runtime")));
        writeFile(home + "/.tolvane-runtime/com.tolvane.desktop.bus", "");
        writeFile(runtime + "/com.tolvane.desktop.bus.lock", "");
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(config + "/Tolvane")));
        if (!exists(config + "/Tolvane/TolvaneApp.conf"))
            writeFile(config + "/Tolvane/TolvaneApp.conf", "[warnings]\ncert-expiry\\01=1\n");
        if (!exists(config + "/Tolvane/tolvane-management.conf"))
            writeFile(config + "/Tolvane/tolvane-management.conf", "[General]\n");

        std::string script;
        const int status = runCommand(uninstallCommand(environment, prefix, ""), &script);
        bool killed = false;
        reapChild(manager, 10000, &killed);
        EXPECT_EQ(status, 0) << script;
        EXPECT_FALSE(killed) << "the script did not end the manager\n" << script;
        for (const char *program : PROGRAMS)
            EXPECT_TRUE(velk::platform::findProcessesByExecutable(QString::fromStdString(prefix + "/bin/" + program))
                            .isEmpty())
                << program << "\n" << script;
        EXPECT_FALSE(serviceListens()) << script;
        EXPECT_NE(script.find("removed " + prefix + "\n"), std::string::npos) << script;
        EXPECT_NE(script.find("\"" + std::string(ROOT_NICKNAME) + "\" from " + firefox), std::string::npos) << script;
    }

    for (const std::string &database : {nssdb, firefox}) {
        const std::string listing = certificatesIn(database);
        EXPECT_EQ(rowsNamed(listing, ROOT_NICKNAME), 0) << database << "\n" << listing;
        EXPECT_EQ(trustOf(listing, "Other Root"), QStringList{QStringLiteral("C,,")}) << database << "\n" << listing;
    }
    const std::vector<std::string> gone = {prefix,
                                           prefix + "/bin/tolvane-management",
                                           prefix + "/bin/tolvane-service-macosx",
                                           prefix + "/bin/tolvane-bes-macosx",
                                           data + "/tolvane-service-macosx/LocalTLS",
                                           config + "/com.velk.tolvane/TolvaneJSONPService.conf",
                                           config + "/Tolvane/tolvane-management.conf",
                                           config + "/Tolvane/TolvaneApp.conf",
                                           runtime + "/com.tolvane.desktop.bus",
                                           runtime + "/com.tolvane.desktop.bus.lock",
                                           home + "/.tolvane-runtime"};
    for (const std::string &path : gone)
        EXPECT_FALSE(exists(path)) << path;
    for (const std::string &path : kept)
        EXPECT_EQ(readFile(path), "not Tolvane's\n") << path;
    EXPECT_TRUE(exists(runtime)) << "the runtime folder itself is the session's";
    EXPECT_TRUE(exists(home + "/Library/Logs/Tolvane/tolvane-service.log")) << "the logs stay without --logs";

    // Again with --logs: the logs go, and a second run finds nothing else to do.
    std::string again;
    EXPECT_EQ(runCommand(uninstallCommand(environment, prefix, "--logs"), &again), 0) << again;
    EXPECT_FALSE(exists(home + "/Library/Logs/Tolvane")) << again;
    EXPECT_EQ(QString::fromStdString(again).count(QStringLiteral("removed ")), 3) << again; // the logs, Logs/, Library/
    for (const std::string &path : kept)
        EXPECT_EQ(readFile(path), "not Tolvane's\n") << path;
}
