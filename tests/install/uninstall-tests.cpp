// scripts/uninstall.sh after a user's session: the three programs installed by `cmake --install`
// into a temporary prefix, the manager started from there (it starts the service, which trusts its
// root in the home's NSS database and in a Firefox profile stand-in, each holding a certificate of
// another authority too). The script ends both, leaves no Tolvane root in any NSS database and
// none of the places the README names, and keeps everything else. At the bus's names and in a
// prefix that is not Tolvane's own folder it removes only what is Tolvane's, and names the rest.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>

#include <memory>

#include "test-support.h"
#include "velk-platform-process.h"
#include "velk-runtime.h"
#include "key-pool.h"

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
    ASSERT_EQ(runCommand("openssl req -x509 -key " + shellQuote(nextPooledRsaKey(2048)) + " -nodes -days 30 -subj " +
                             shellQuote(subject) + " -addext basicConstraints=critical,CA:TRUE -keyout " +
                             shellQuote(key) + " -out " + shellQuote(pem),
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

// The script run as the user's shell would run it, with these variables (from the checkout's own
// copy, when one is named).
// "env NAME=value ...", for a command that follows.
std::string withEnvironment(const std::vector<std::pair<std::string, std::string>> &environment)
{
    std::string command = "env";
    for (const auto &[name, value] : environment)
        command += " " + name + "=" + shellQuote(value);
    return command;
}

std::string uninstallCommand(const std::vector<std::pair<std::string, std::string>> &environment,
                             const std::string &prefix, const std::string &arguments,
                             const std::string &script = sourcePath("scripts/uninstall.sh"))
{
    return withEnvironment(environment) + " TOLVANE_PREFIX=" + shellQuote(prefix) + " bash " + shellQuote(script) + " " + arguments;
}

void makeDatabase(const std::string &database)
{
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(database)));
    std::string output;
    ASSERT_EQ(runCommand("certutil -N --empty-password -d sql:" + shellQuote(database), &output), 0) << output;
}

// The files a `cmake --install` of this tree wrote, as it recorded them in the copy below.
std::vector<std::string> installedFiles(const std::string &manifest)
{
    std::vector<std::string> files;
    for (const QByteArray &line : readFile(manifest).split('\n')) {
        if (!line.isEmpty())
            files.push_back(line.toStdString());
    }
    return files;
}

void makeFolder(const std::string &path, mode_t mode)
{
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path))) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeFile(const std::string &path, const QByteArray &content = "not Tolvane's\n")
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(path)).path())) << path;
    writeFile(path, content);
}

void makeLink(const std::string &target, const std::string &path)
{
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// The places the script is run on: a home, a runtime folder and a prefix, each in a folder of
// the case's own.
struct Places {
    std::string root;
    std::string home;
    std::string runtime;
    std::string prefix;
};

struct RemovalCase {
    const char *what;
    // Relative to the case's folder: $HOME, $XDG_RUNTIME_DIR and TOLVANE_PREFIX.
    const char *home;
    const char *runtime;
    const char *prefix;
    std::function<void(const Places &)> make;
    // Relative to the case's folder: what the script removes, what it keeps (and names, when
    // it could be taken for Tolvane's).
    std::vector<std::string> gone;
    std::vector<std::string> kept;
    std::vector<std::string> named;
    // Left and named as reached through a link.
    std::vector<std::string> throughLink = {};
    // XDG_CONFIG_HOME and XDG_DATA_HOME as given (else absolute, in the home); the script runs in
    // the case's folder.
    const char *configHome = nullptr;
    const char *dataHome = nullptr;
    // The installed-file list of a checkout of the case's own, whose copy of the script runs.
    QByteArray installedList = {};
    const char *arguments = "";
};

const char *const BUS = "com.tolvane.desktop.bus";
const char *const LOCK = "com.tolvane.desktop.bus.lock";

void installedBy(const std::string &prefix)
{
    // Where the README has them: the programs side by side, the AKIS module below them.
    for (const char *program : PROGRAMS)
        makeFile(prefix + "/bin/" + program, "program\n");
    makeFile(prefix + "/bin/drivers/akis/x64/libakisp11.so", "module\n");
}

// The package's autostart entry copied with Hidden=true (the manager's switch does so), and the
// home install's menu entry.
void makeEntries(const std::string &autostart, const std::string &menu, const std::string &package,
                 const std::string &homeInstall)
{
    makeFile(autostart, QByteArray::fromStdString("[Desktop Entry]\nType=Application\nName=Tolvane\nExec=" + package +
                                                  "/bin/tolvane-management\nTryExec=" + package +
                                                  "/bin/tolvane-management\nHidden=true\n"));
    makeFile(menu, QByteArray::fromStdString("[Desktop Entry]\nType=Application\nName=Tolvane\nExec=" + homeInstall +
                                             "/bin/tolvane-management\nTryExec=" + homeInstall +
                                             "/bin/tolvane-management\n"));
}

// A user's home with its XDG folders at their defaults, and its runtime folder.
std::vector<std::pair<std::string, std::string>> userEnvironment(const std::string &home, const std::string &runtime)
{
    return {{"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"XDG_RUNTIME_DIR", runtime}};
}

// Installs this tree into `prefix`; the tree records each install in one manifest file, copied
// to `manifest` under the tree's install lock before another test's install writes its own.
void installTree(const std::string &prefix, const std::string &manifest)
{
    std::string output;
    ASSERT_EQ(runCommand("flock " + shellQuote(binaryPath("install.lock")) + " sh -c " +
                             shellQuote("cmake --install " + shellQuote(binaryPath(".")) + " --prefix " +
                                        shellQuote(prefix) + " && cp " + shellQuote(binaryPath("install_manifest.txt")) +
                                        " " + shellQuote(manifest)),
                         &output),
              0)
        << output;
}

// Starts a program with that environment, its output into `output`.
pid_t startProgram(const std::string &program, const std::vector<std::string> &arguments,
                   const std::vector<std::pair<std::string, std::string>> &environment, const std::string &output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = spawnProcess(&pid, program, arguments, environment, actions);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << program;
    return spawned == 0 ? pid : -1;
}

} // namespace

TEST(Uninstall, RemovesOnlyWhatIsTolvanesAtTheBusNamesAndInThePrefixAndNamesWhatItLeaves)
{
    const std::string bus = std::string("run/") + BUS, lock = std::string("run/") + LOCK;
    const std::vector<RemovalCase> cases = {
        {"a shared (1777) runtime folder: the programs never use it",
         "home", "run", "home/.local/tolvane",
         [](const Places &at) {
             makeFolder(at.runtime, 01777);
             makeFile(at.runtime + "/" + BUS + "/inside");
             makeFile(at.runtime + "/" + LOCK);
         },
         {},
         {bus + "/inside", lock, "run", "home"},
         {bus, lock}},
        {"a private runtime folder: the socket and the lock file are the programs'",
         "home", "run", "home/.local/tolvane",
         [](const Places &at) {
             makeFolder(at.runtime, 0700);
             makeSocketFile(at.runtime + "/" + BUS);
             makeFile(at.runtime + "/" + LOCK, "");
             makeFile(at.runtime + "/other.sock");
         },
         {bus, lock},
         {"run/other.sock"},
         {}},
        {"a private runtime folder with a folder and a link at the names",
         "home", "run", "home/.local/tolvane",
         [](const Places &at) {
             makeFolder(at.runtime, 0700);
             makeFile(at.runtime + "/" + BUS + "/inside");
             makeFile(at.root + "/elsewhere");
             makeLink(at.root + "/elsewhere", at.runtime + "/" + LOCK);
         },
         {},
         {bus + "/inside", lock, "elsewhere"},
         {bus, lock}},
        {"a link to a private runtime folder: the programs never use it",
         "home", "run", "home/.local/tolvane",
         [](const Places &at) {
             makeFolder(at.root + "/private", 0700);
             makeSocketFile(at.root + "/private/" + BUS);
             makeLink(at.root + "/private", at.runtime);
         },
         {},
         {std::string("private/") + BUS},
         {bus}},
        {"~/.tolvane-runtime as a link: what it leads to stays",
         "home", "", "home/.local/tolvane",
         [](const Places &at) {
             makeFolder(at.home, 0700);
             makeFile(at.root + "/linked/" + BUS);
             makeLink(at.root + "/linked", at.home + "/.tolvane-runtime");
         },
         {},
         {std::string("linked/") + BUS, "home/.tolvane-runtime"},
         {"home/.tolvane-runtime"}},
        {"the home as the prefix, a file of the user's beside the AKIS module and nothing else",
         "home", "", "home",
         [](const Places &at) {
             makeFile(at.home + "/bin/drivers/akis/notes.txt");
             installedBy(at.prefix);
         },
         {"home/bin/tolvane-management", "home/bin/tolvane-service-macosx", "home/bin/tolvane-bes-macosx",
          "home/bin/drivers/akis/x64"},
         {"home/bin/drivers/akis/notes.txt", "home/bin", "home"},
         {"home/bin/drivers/akis", "home/bin", "home"}},
        {"the home as the prefix, its name holding \"tolvane\", with only what was installed",
         "tolvane-home", "", "tolvane-home",
         [](const Places &at) { installedBy(at.prefix); },
         {"tolvane-home/bin/tolvane-management", "tolvane-home/bin/drivers"},
         {"tolvane-home/bin", "tolvane-home"},
         {"tolvane-home/bin", "tolvane-home"}},
        {"a prefix of Tolvane's own holding a file of the user's",
         "home", "", "home/.local/tolvane",
         [](const Places &at) {
             installedBy(at.prefix);
             makeFile(at.prefix + "/bin/drivers/akis/x64/notes.txt");
         },
         {"home/.local/tolvane/bin/tolvane-service-macosx", "home/.local/tolvane/bin/drivers/akis/x64/libakisp11.so"},
         {"home/.local/tolvane/bin/drivers/akis/x64/notes.txt"},
         {"home/.local/tolvane/bin/drivers/akis/x64", "home/.local/tolvane/bin", "home/.local/tolvane"}},
        {"bin/drivers a link to the card maker's install: nothing in it goes",
         "home", "", "home/.local/tolvane",
         [](const Places &at) {
             for (const char *program : PROGRAMS)
                 makeFile(at.prefix + "/bin/" + program, "program\n");
             makeFile(at.root + "/maker/drivers/akis/x64/libakisp11.so");
             makeLink(at.root + "/maker/drivers", at.prefix + "/bin/drivers");
         },
         {"home/.local/tolvane/bin/tolvane-management", "home/.local/tolvane/bin/tolvane-bes-macosx"},
         {"maker/drivers/akis/x64/libakisp11.so", "home/.local/tolvane/bin/drivers"},
         {"home/.local/tolvane/bin/drivers", "home/.local/tolvane/bin", "home/.local/tolvane"},
         {"home/.local/tolvane/bin/drivers/akis/x64/libakisp11.so", "home/.local/tolvane/bin/drivers/akis/x64",
          "home/.local/tolvane/bin/drivers/akis"}},
        {"bin a link: the files of the folder it leads to stay",
         "home", "", "home/.local/tolvane",
         [](const Places &at) {
             makeFile(at.root + "/elsewhere/tolvane-management");
             makeFile(at.root + "/elsewhere/drivers/akis/x64/libakisp11.so");
             makeFolder(at.prefix, 0755);
             makeLink(at.root + "/elsewhere", at.prefix + "/bin");
         },
         {},
         {"elsewhere/tolvane-management", "elsewhere/drivers/akis/x64/libakisp11.so", "home/.local/tolvane/bin"},
         {"home/.local/tolvane/bin", "home/.local/tolvane"},
         {"home/.local/tolvane/bin/tolvane-management", "home/.local/tolvane/bin/drivers/akis/x64/libakisp11.so",
          "home/.local/tolvane/bin/drivers"}},
        {"the service's data folder a link: its LocalTLS stays",
         "home", "", "home/.local/tolvane",
         [](const Places &at) {
             makeFile(at.root + "/other-data/LocalTLS/root.pem");
             makeFolder(at.home + "/.local/share", 0700);
             makeLink(at.root + "/other-data", at.home + "/.local/share/tolvane-service-macosx");
         },
         {},
         {"other-data/LocalTLS/root.pem", "home/.local/share/tolvane-service-macosx"},
         {"home/.local/share/tolvane-service-macosx"},
         {"home/.local/share/tolvane-service-macosx/LocalTLS"}},
        {"a relative XDG_CONFIG_HOME and XDG_DATA_HOME: ignored, as the programs ignore them",
         "home", "", "home/.local/tolvane",
         [](const Places &at) {
             makeFile(at.root + "/rel/Tolvane/tolvane-management.conf");
             makeFile(at.root + "/rel/tolvane-service-macosx/LocalTLS/root.pem");
             makeFile(at.home + "/.config/Tolvane/tolvane-management.conf", "[General]\n");
             makeFile(at.home + "/.local/share/tolvane-service-macosx/LocalTLS/root.pem", "ours\n");
         },
         {"home/.config/Tolvane", "home/.local/share/tolvane-service-macosx"},
         {"rel/Tolvane/tolvane-management.conf", "rel/tolvane-service-macosx/LocalTLS/root.pem"},
         {},
         {},
         "rel",
         "rel"},
        {"settings stores with the lock chains their writers leave: all of them go",
         "home", "", "home/.local/tolvane",
         [](const Places &at) {
             const std::string config = at.home + "/.config";
             for (const char *store : {"/com.velk.tolvane/TolvaneJSONPService.conf", "/Tolvane/tolvane-management.conf"}) {
                 makeFile(config + store, "[General]\n");
                 for (const char *lock : {".lock", ".lock.rmlock", ".lock.rmlock.rmlock"})
                     makeFile(config + store + lock, "");
             }
             // The lock itself gone, its remover's left.
             makeFile(config + "/Tolvane/TolvaneApp.conf.lock.rmlock", "4242\ntolvane-management\n");
         },
         {"home/.config/com.velk.tolvane/TolvaneJSONPService.conf.lock",
          "home/.config/com.velk.tolvane/TolvaneJSONPService.conf.lock.rmlock.rmlock",
          "home/.config/Tolvane/tolvane-management.conf.lock.rmlock",
          "home/.config/Tolvane/TolvaneApp.conf.lock.rmlock", "home/.config/com.velk.tolvane", "home/.config/Tolvane"},
         {},
         {}},
        {"--user-only: what the settings writers leave (write locks, new files) and the updater's store go, and "
         "so do their folders",
         "home", "", "home/.local/tolvane",
         [](const Places &at) {
             const std::string config = at.home + "/.config";
             makeFile(config + "/com.velk.tolvane/TolvaneJSONPService.conf", "[General]\n");
             makeFile(config + "/com.velk.tolvane/TolvaneJSONPService.conf.write-lock", "");
             makeFile(config + "/com.velk.tolvane/TolvaneJSONPService.conf.new-a1B2c3", "[General]\n");
             makeFile(config + "/Tolvane/tolvane-management.conf.write-lock", "");
             makeFile(config + "/Tolvane/TolvaneApp.conf.new-Zx9Qw1", "[General]\n");
             makeFile(config + "/Tolvane/TolvaneService.conf", "[General]\n");
             makeFile(config + "/Tolvane/TolvaneService.conf.write-lock", "");
             makeFile(config + "/Tolvane/TolvaneService.conf.new-000000", "");
         },
         {"home/.config/com.velk.tolvane/TolvaneJSONPService.conf.write-lock",
          "home/.config/com.velk.tolvane/TolvaneJSONPService.conf.new-a1B2c3",
          "home/.config/Tolvane/tolvane-management.conf.write-lock", "home/.config/Tolvane/TolvaneApp.conf.new-Zx9Qw1",
          "home/.config/Tolvane/TolvaneService.conf", "home/.config/Tolvane/TolvaneService.conf.write-lock",
          "home/.config/Tolvane/TolvaneService.conf.new-000000", "home/.config/com.velk.tolvane", "home/.config/Tolvane"},
         {},
         {},
         {},
         nullptr,
         nullptr,
         {},
         "--user-only"},
        {"--user-only: a settings folder holding a file of the user's is kept and named",
         "home", "", "home/.local/tolvane",
         [](const Places &at) {
             makeFile(at.home + "/.config/Tolvane/TolvaneService.conf", "[General]\n");
             makeFile(at.home + "/.config/Tolvane/notes.txt");
             makeFile(at.home + "/.config/Tolvane/TolvaneApp.conf.new-notours");
         },
         {"home/.config/Tolvane/TolvaneService.conf"},
         {"home/.config/Tolvane/notes.txt", "home/.config/Tolvane/TolvaneApp.conf.new-notours"},
         {"home/.config/Tolvane"},
         {},
         nullptr,
         nullptr,
         {},
         "--user-only"},
        {"--user-only: the session environment file holding only the SoftHSM2 lines the README has a user write",
         "home", "", "home/.local/tolvane",
         [](const Places &at) {
             makeFile(at.home + "/.config/environment.d/tolvane.conf",
                      "SOFTHSM2_CONF=" + QByteArray::fromStdString(at.home) + "/softhsm2/softhsm2.conf\n\n");
         },
         {"home/.config/environment.d/tolvane.conf"},
         {"home/.config/environment.d"},
         {},
         {},
         nullptr,
         nullptr,
         {},
         "--user-only"},
        {"--user-only: the session environment file with a line of the user's too is kept and named",
         "home", "", "home/.local/tolvane",
         [](const Places &at) {
             makeFile(at.home + "/.config/environment.d/tolvane.conf",
                      "SOFTHSM2_CONF=/opt/softhsm2.conf\nGTK_THEME=Adwaita:dark\n");
         },
         {},
         {},
         {"home/.config/environment.d/tolvane.conf"},
         {},
         nullptr,
         nullptr,
         {},
         "--user-only"},
        {"an installed-file list whose last line has no line end",
         "home", "", "home/.local/tolvane",
         [](const Places &at) { installedBy(at.prefix); },
         {"home/.local/tolvane/bin/tolvane-service-macosx", "home/.local/tolvane/bin/tolvane-bes-macosx",
          "home/.local/tolvane"},
         {},
         {},
         {},
         nullptr,
         nullptr,
         "# the programs\nbin/tolvane-management\nbin/tolvane-service-macosx\nbin/tolvane-bes-macosx"},
        {"an installed-file list with CR LF line ends",
         "home", "", "home/.local/tolvane",
         [](const Places &at) { installedBy(at.prefix); },
         {"home/.local/tolvane/bin/tolvane-management", "home/.local/tolvane/bin/tolvane-bes-macosx",
          "home/.local/tolvane"},
         {},
         {},
         {},
         nullptr,
         nullptr,
         "# the programs\r\nbin/tolvane-management\r\nbin/tolvane-service-macosx\r\nbin/tolvane-bes-macosx\r\n"},
    };
    for (const RemovalCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto at = [&](const char *relative) { return *relative ? dir.file(relative) : std::string(); };
        const Places places{dir.path(), at(c.home), at(c.runtime), at(c.prefix)};
        makeFolder(places.home, 0700);
        c.make(places);
        if (::testing::Test::HasFatalFailure())
            return;
        for (const std::string &path : c.gone)
            ASSERT_TRUE(exists(dir.file(path))) << path;
        // Each variable the script reads is set, none left to the test's own session.
        const std::vector<std::pair<std::string, std::string>> environment = {
            {"HOME", places.home},
            {"XDG_CONFIG_HOME", c.configHome ? c.configHome : places.home + "/.config"},
            {"XDG_DATA_HOME", c.dataHome ? c.dataHome : places.home + "/.local/share"},
            {"XDG_RUNTIME_DIR", places.runtime}};
        std::string script = sourcePath("scripts/uninstall.sh");
        if (!c.installedList.isEmpty()) {
            script = dir.file("checkout/scripts/uninstall.sh");
            makeFile(script, readFile(sourcePath("scripts/uninstall.sh")));
            makeFile(dir.file("checkout/scripts/running-programs.sh"), readFile(sourcePath("scripts/running-programs.sh")));
            makeFile(dir.file("checkout/cmake/installed-files.txt"), c.installedList);
        }
        std::string output;
        EXPECT_EQ(runCommand("cd " + shellQuote(dir.path()) + " && " +
                                 uninstallCommand(environment, places.prefix, c.arguments, script),
                             &output),
                  0)
            << output;
        for (const std::string &path : c.gone) {
            EXPECT_FALSE(exists(dir.file(path))) << path << "\n" << output;
            EXPECT_NE(output.find("removed " + dir.file(path) + "\n"), std::string::npos) << path << "\n" << output;
        }
        for (const std::string &path : c.kept) {
            EXPECT_TRUE(exists(dir.file(path))) << path << "\n" << output;
            struct stat info {};
            if (::stat(dir.file(path).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                EXPECT_EQ(readFile(dir.file(path)), "not Tolvane's\n") << path;
            }
        }
        for (const std::string &path : c.named)
            EXPECT_NE(output.find("left " + dir.file(path) + ": "), std::string::npos) << path << "\n" << output;
        for (const std::string &path : c.throughLink)
            EXPECT_NE(output.find("left " + dir.file(path) + ": reached through a link\n"), std::string::npos)
                << path << "\n" << output;
    }
}

// The package's removal of one user's files (--user-only, the prefix standing for /usr) for a user
// who also has the main job's install in the home, both running: every manager and service of the
// user ends, whichever install it runs from, and nothing else of that name; the user's copy of the
// autostart entry that turns the start at login off stays unless asked; the home install is named
// with the command that removes it.
TEST(Uninstall, TheUsersRemovalEndsEveryInstallKeepsTheStartAtLoginChoiceAndNamesTheHomeInstall)
{
    TempDir dir;
    const std::string home = dir.file("home"), package = dir.file("usr"), homeInstall = home + "/.local/tolvane";
    const std::string autostart = home + "/.config/autostart/app.tolvane.Tolvane.desktop";
    const std::string menu = home + "/.local/share/applications/app.tolvane.Tolvane.desktop";
    makeFolder(home, 0700);
    makeFolder(dir.file("run"), 0700);
    // Stand-ins of the programs: a copy of sleep under each name in each install's bin/, and one
    // of another name that is not Tolvane's.
    std::vector<std::string> ours;
    for (const std::string &bin : {package + "/bin", homeInstall + "/bin"}) {
        for (const char *program : {"tolvane-management", "tolvane-service-macosx"})
            ours.push_back(bin + "/" + program);
    }
    const std::string other = dir.file("elsewhere/tolvane-management-notes");
    std::vector<std::unique_ptr<QProcess>> running;
    for (const std::string &program : [&] { auto all = ours; all.push_back(other); return all; }()) {
        makeFile(program, readFile("/bin/sleep"));
        ::chmod(program.c_str(), 0755);
        running.push_back(std::make_unique<QProcess>());
        running.back()->start(QString::fromStdString(program), {QStringLiteral("600")});
        ASSERT_TRUE(running.back()->waitForStarted()) << program;
    }
    ProgramsEnded packageEnded(package + "/bin"), homeEnded(homeInstall + "/bin");
    makeEntries(autostart, menu, package, homeInstall);
    const auto environment = userEnvironment(home, dir.file("run"));

    std::string output;
    EXPECT_EQ(runCommand(uninstallCommand(environment, package, "--user-only"), &output), 0) << output;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_TRUE(running[i]->waitForFinished(5000)) << ours[i] << " still runs\n" << output;
        EXPECT_NE(output.find("ended " + ours[i] + " (process "), std::string::npos) << ours[i] << "\n" << output;
    }
    EXPECT_EQ(running.back()->state(), QProcess::Running) << "a program of another name was ended";
    EXPECT_TRUE(exists(autostart)) << output;
    EXPECT_NE(output.find("left " + autostart +
                          ": it keeps Tolvane from starting at login (--forget-start-at-login removes it)\n"),
              std::string::npos)
        << output;
    EXPECT_TRUE(exists(menu)) << output;
    EXPECT_NE(output.find("left " + homeInstall + ": an install in the home, not removed by this: TOLVANE_PREFIX=" +
                          homeInstall + " bash scripts/uninstall.sh"),
              std::string::npos)
        << output;

    // Asked, the copy goes too.
    EXPECT_EQ(runCommand(uninstallCommand(environment, package, "--user-only --forget-start-at-login"), &output), 0)
        << output;
    EXPECT_FALSE(exists(autostart)) << output;
    EXPECT_NE(output.find("removed " + autostart + "\n"), std::string::npos) << output;
    running.back()->kill();
    running.back()->waitForFinished();
}

// The same removal with the real programs: the manager of the main job's install in the home runs
// with its service, the package is installed too. After the removal none of them runs, and a start
// from the menu gives one manager and one service (the removal once left the old ones running
// without their bus, and the next start made a second manager beside them).
TEST(Uninstall, AfterTheUsersRemovalAMenuStartGivesOneManagerAndOneService)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the manager needs an X display (ctest gives it one of its own; by hand, tests/rig/display.sh start)";
    ASSERT_FALSE(serviceListens()) << "another program listens on 127.0.0.1:16357";
    TempDir dir;
    const std::string home = dir.file("home"), package = dir.file("usr"), homeInstall = home + "/.local/tolvane";
    const std::string runtime = dir.file("run");
    makeFolder(home, 0700);
    makeFolder(runtime, 0700);
    installTree(package, dir.file("package-manifest.txt"));
    installTree(homeInstall, dir.file("home-manifest.txt"));
    const std::string autostart = home + "/.config/autostart/app.tolvane.Tolvane.desktop";
    const std::string menu = home + "/.local/share/applications/app.tolvane.Tolvane.desktop";
    makeEntries(autostart, menu, package, homeInstall);
    const auto environment = userEnvironment(home, runtime);
    const ProgramsEnded packageEnded(package + "/bin"), homeEnded(homeInstall + "/bin");
    const auto running = [&](const char *program) {
        return velk::platform::findProcessesByExecutable(QString::fromStdString(package + "/bin/" + program)).size() +
               velk::platform::findProcessesByExecutable(QString::fromStdString(homeInstall + "/bin/" + program)).size();
    };
    const std::string bus = runtime + "/" + BUS;
    const std::string managerOutput = dir.file("manager-output.txt");

    const pid_t manager = startProgram(homeInstall + "/bin/tolvane-management", {}, environment, managerOutput);
    ASSERT_GT(manager, 0);
    ASSERT_TRUE(waitUntil([&] { return serviceListens() && exists(bus); }, 60000)) << textOf(managerOutput);
    ASSERT_EQ(running("tolvane-service-macosx"), 1);

    std::string output;
    EXPECT_EQ(runCommand(uninstallCommand(environment, package, "--user-only"), &output), 0) << output;
    // Left running when the removal did not end it: the menu's start then finds no bus.
    const bool managerEnded = waitUntil([&] { return ::waitpid(manager, nullptr, WNOHANG) == manager; }, 10000);
    EXPECT_TRUE(managerEnded) << "the removal did not end the manager\n" << output;
    EXPECT_TRUE(waitUntil([&] { return running("tolvane-management") + running("tolvane-service-macosx") == 0; }, 10000))
        << output;
    EXPECT_NE(output.find("left " + homeInstall + ": an install in the home"), std::string::npos) << output;
    EXPECT_TRUE(exists(autostart)) << output;

    // A start from the menu, as the desktop makes it.
    const auto managers = [&] {
        return velk::platform::findProcessesByExecutable(QString::fromStdString(homeInstall + "/bin/tolvane-management"));
    };
    std::string started;
    ASSERT_EQ(runCommand(withEnvironment(environment) + " dex " + shellQuote(menu) + " >> " + shellQuote(managerOutput) + " 2>&1", &started), 0)
        << started;
    ASSERT_TRUE(waitUntil([&] { return managers().size() > managers().count(manager); }, 60000)) << textOf(managerOutput);
    ASSERT_TRUE(waitUntil([&] { return serviceListens() && exists(bus); }, 60000)) << textOf(managerOutput);
    EXPECT_EQ(running("tolvane-management"), 1) << textOf(managerOutput);
    EXPECT_EQ(running("tolvane-service-macosx"), 1) << textOf(managerOutput);
    if (!managerEnded)
        reapChild(manager, 10000);
}

TEST(Uninstall, AfterASessionNoRootStaysTrustedAndNoneOfTheNamedPlacesRemains)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the manager needs an X display (ctest gives it one of its own; by hand, tests/rig/display.sh start)";
    ASSERT_FALSE(serviceListens()) << "another program listens on 127.0.0.1:16357";
    TempDir dir;
    // Named as the default prefix is, so that the script removes it once it is empty.
    const std::string prefix = dir.file("tolvane");
    const std::string home = dir.file("home");
    std::string output;
    // The tree records each install in one manifest file: taken aside under the tree's install
    // lock, before another test's install writes its own.
    const std::string manifest = dir.file("install_manifest.txt");
    installTree(prefix, manifest);

    // XDG folders away from their defaults: the script must take them from the variables.
    const std::string config = home + "/settings";
    const std::string data = home + "/data";
    const std::string runtime = home + "/run";
    const std::string nssdb = home + "/.pki/nssdb";
    const std::string firefox = home + "/.mozilla/firefox/stand-in.default-release";
    // Where Firefox makes new profiles: below the configuration folder. A link in the older folder
    // leads to it a second time.
    const std::string newFirefox = config + "/mozilla/firefox/stand-in.default-esr";
    const std::string linked = home + "/.mozilla/firefox/linked.default-esr";
    const std::vector<std::string> databases = {nssdb, firefox, newFirefox};
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home)));
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const std::string other = dir.file("other-root.pem");
    makeAuthority("/CN=Other Root/O=Another Authority", other);
    for (const std::string &database : databases) {
        makeDatabase(database);
        addCertificate(database, "Other Root", other);
    }
    makeLink(newFirefox, linked);
    // What is not Tolvane's, beside what is.
    const std::vector<std::string> kept = {config + "/other/keep.conf", data + "/other/keep", runtime + "/other.sock",
                                           firefox + "/prefs.js"};
    for (const std::string &file : kept) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(file)).path()));
        writeFile(file, "not Tolvane's\n");
    }

    const std::vector<std::pair<std::string, std::string>> environment = {
        {"HOME", home}, {"XDG_CONFIG_HOME", config}, {"XDG_DATA_HOME", data}, {"XDG_RUNTIME_DIR", runtime}};
    // Everything the installation wrote, as it recorded it, and what the session made.
    std::vector<std::string> gone = installedFiles(manifest);
    ASSERT_FALSE(gone.empty());
    gone.insert(gone.end(), {prefix,
                             prefix + "/bin/drivers/akis/x64/libakisp11.so",
                             data + "/tolvane-service-macosx/LocalTLS",
                             config + "/com.velk.tolvane/TolvaneJSONPService.conf",
                             config + "/Tolvane/tolvane-management.conf",
                             config + "/Tolvane/TolvaneApp.conf",
                             runtime + "/com.tolvane.desktop.bus",
                             runtime + "/com.tolvane.desktop.bus.lock",
                             home + "/.tolvane-runtime"});
    const std::string serviceLog = home + "/Library/Logs/Tolvane/tolvane-service.log";
    {
        const pid_t manager =
            startProgram(prefix + "/bin/tolvane-management", {}, environment, dir.file("manager-output.txt"));
        ASSERT_GT(manager, 0);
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
        // The service's first start trusted its root in each database: for TLS in the shared one,
        // for every use in the Firefox profiles.
        for (const std::string &database : databases)
            EXPECT_EQ(trustOf(certificatesIn(database), ROOT_NICKNAME),
                      QStringList{QString::fromLatin1(database == nssdb ? "C,," : "CT,C,C")})
                << database << "\n" << certificatesIn(database) << textOf(serviceLog);
        for (const std::string &database : databases) {
            addCertificate(database, ROOT_NICKNAME, renewed);
            ASSERT_GE(rowsNamed(certificatesIn(database), ROOT_NICKNAME), 2) << certificatesIn(database);
        }
        // The AKIS module where the README has it put; a run without a private runtime folder and
        // the certificate wizard leave the rest.
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(prefix + "/bin/drivers/akis/x64")));
        writeFile(prefix + "/bin/drivers/akis/x64/libakisp11.so", "module\n");
        ASSERT_EQ(::mkdir((home + "/.tolvane-runtime").c_str(), 0700), 0);
        writeFile(home + "/.tolvane-runtime/com.tolvane.desktop.bus", "");
        writeFile(runtime + "/com.tolvane.desktop.bus.lock", "");
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(config + "/Tolvane")));
        if (!exists(config + "/Tolvane/TolvaneApp.conf"))
            writeFile(config + "/Tolvane/TolvaneApp.conf", "[warnings]\ncert-expiry\\01=1\n");
        if (!exists(config + "/Tolvane/tolvane-management.conf"))
            writeFile(config + "/Tolvane/tolvane-management.conf", "[General]\n");

        for (const std::string &path : gone)
            ASSERT_TRUE(exists(path)) << path << "\n" << textOf(serviceLog);

        // A token module the user listed in every store, which crashes when initialised: the script
        // never loads it, and leaves the module list as it was.
        std::vector<QByteArray> moduleLists;
        for (const std::string &database : databases) {
            const std::string list = database + "/pkcs11.txt";
            moduleLists.push_back(readFile(list));
            writeFile(list, moduleLists.back() + "\nlibrary=" TOLVANE_TEST_PKCS11_MODULE "\nname=\"Token Module\"\n");
        }
        std::vector<std::pair<std::string, std::string>> withModuleFault = environment;
        withModuleFault.emplace_back("TOLVANE_TEST_PKCS11_FAULT", "C_Initialize crash");
        std::string script;
        const int status = runCommand(uninstallCommand(withModuleFault, prefix, ""), &script);
        for (std::size_t i = 0; i < databases.size(); ++i) {
            const std::string list = databases[i] + "/pkcs11.txt";
            EXPECT_NE(readFile(list).indexOf(TOLVANE_TEST_PKCS11_MODULE), -1) << list;
            writeFile(list, moduleLists[i]); // for the listings below
        }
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
        for (const std::string &database : {firefox, newFirefox})
            EXPECT_NE(script.find("\"" + std::string(ROOT_NICKNAME) + "\" from " + database + "\n"), std::string::npos)
                << script;
        EXPECT_EQ(script.find(linked), std::string::npos) << "the profile is handled once\n" << script;
    }

    for (const std::string &database : databases) {
        const std::string listing = certificatesIn(database);
        EXPECT_EQ(rowsNamed(listing, ROOT_NICKNAME), 0) << database << "\n" << listing;
        EXPECT_EQ(trustOf(listing, "Other Root"), QStringList{QStringLiteral("C,,")}) << database << "\n" << listing;
    }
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
    // The logs' own folder alone: ~/Library/Logs and ~/Library are the user's.
    EXPECT_EQ(QString::fromStdString(again).count(QStringLiteral("removed ")), 1) << again;
    EXPECT_TRUE(exists(home + "/Library/Logs")) << again;
    for (const std::string &path : kept)
        EXPECT_EQ(readFile(path), "not Tolvane's\n") << path;
}
