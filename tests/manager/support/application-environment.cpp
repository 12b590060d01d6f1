/*
 * Creates the Qt application object before the tests run and destroys it after them, and gives the
 * tests helpers for screenshots and child processes. Registration with GoogleTest happens during
 * static initialisation; SetUp then sets the private runtime folder before it builds the
 * application. A started process travels from spawnStandIn inside a move-only SpawnedProcess,
 * where a pid_ of -1 means nothing is left to signal or reap.
 */
#include "application-environment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#ifdef TOLVANE_GUI_TESTS
#include <QApplication>

#include "manager-startup.h"
#endif

extern char **environ;

namespace tolvane::test {

namespace {

// Qt keeps references to argc and argv, so both must outlive the application object.
int applicationArgc = 1;
char applicationName[] = "tolvane-manager-tests";
char *applicationArgv[] = {applicationName, nullptr};

class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        privateRuntimeFolder();
#ifdef TOLVANE_GUI_TESTS
        // FAIL() returns from SetUp before a QApplication is built, which would abort the whole
        // process without a display.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            FAIL() << "the desktop tests need an X display in $DISPLAY (ctest gives it one of its own; by hand, tests/rig/display.sh start)";
        application = std::make_unique<QApplication>(applicationArgc, applicationArgv);
        // Windows are drawn and measured with the fonts the program sets up at its start.
        registerApplicationFonts();
#else
        application = std::make_unique<QCoreApplication>(applicationArgc, applicationArgv);
#endif
    }
    void TearDown() override { application.reset(); }

private:
    std::unique_ptr<QCoreApplication> application;
};

// GoogleTest takes ownership of the object; the variable exists so that the registration runs
// before main.
const auto *environment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

} // namespace

QString privateRuntimeFolder()
{
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/tolvane-run-XXXXXX"));
    // The initialiser runs on the first call alone; later calls just return the path. The folder
    // is removed when the static is destroyed at process exit.
    static const bool set = [] {
        ::chmod(QFile::encodeName(folder.path()).constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder.path()));
        return true;
    }();
    (void)set;
    return folder.path();
}

std::string screenshotPath(const std::string &name)
{
    const QString folder = QStringLiteral(TOLVANE_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    return QDir(folder).filePath(QString::fromStdString(name) + QStringLiteral(".png")).toStdString();
}

void saveScreen(const std::string &name, const QRect &area)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect r = area.isNull() ? screen->geometry() : area;
    EXPECT_TRUE(screen->grabWindow(0, r.x(), r.y(), r.width(), r.height()).save(QString::fromStdString(screenshotPath(name))))
        << name;
}

void saveWindow(const std::string &name, QWidget *window)
{
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window, PatientMs));
    // The predicate is never true, so this runs the event loop for the full 300 ms: exposure alone
    // does not mean that painting has finished.
    waitFor([] { return false; }, 300);
    saveScreen(name, window->frameGeometry());
}

SpawnedProcess::SpawnedProcess(SpawnedProcess &&other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

SpawnedProcess &SpawnedProcess::operator=(SpawnedProcess &&other) noexcept
{
    if (this != &other) {
        // The process held so far is ended first, since overwriting its pid would leave it without
        // a guard.
        end();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

bool SpawnedProcess::send(int signal) const
{
    // kill() reads 0 as the caller's own process group and -1 as every process it may signal, so
    // neither may get through.
    return pid_ > 0 && ::kill(pid_, signal) == 0;
}

bool SpawnedProcess::reaped(int milliseconds, int *status)
{
    if (pid_ <= 0)
        return false;
    QElapsedTimer timer;
    timer.start();
    do {
        // With WNOHANG the result is 0 while the child still runs, so a wait of 0 milliseconds
        // still checks once.
        if (::waitpid(pid_, status, WNOHANG) == pid_) {
            // A reaped pid can be given to a new process; forgetting it keeps end() from killing
            // that one.
            pid_ = -1;
            return true;
        }
        ::usleep(10000);
    } while (timer.elapsed() < milliseconds);
    return false;
}

void SpawnedProcess::end()
{
    if (pid_ <= 0)
        return;
    send(SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool copyStandIn(const QString &target)
{
    return QFile::copy(QStringLiteral(TOLVANE_SERVICE_STANDIN), target) &&
           QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

SpawnedProcess spawnStandIn(const QString &path, const std::vector<std::string> &extraEnvironment)
{
    const QByteArray file = QFile::encodeName(path);
    char *argv[] = {const_cast<char *>(file.constData()), nullptr};
    // Holds borrowed pointers into environ and extraEnvironment, which must stay unchanged until
    // posix_spawn returns.
    std::vector<char *> environment;
    for (char **entry = environ; *entry; ++entry)
        environment.push_back(*entry);
    for (const std::string &entry : extraEnvironment)
        environment.push_back(const_cast<char *>(entry.c_str()));
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failure = posix_spawn(&pid, file.constData(), &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(failure, 0) << path.toStdString();
    return failure == 0 ? SpawnedProcess(pid) : SpawnedProcess();
}

} // namespace tolvane::test
