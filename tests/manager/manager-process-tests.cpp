// The process stand-ins: finding and ending processes by their executable through /proc,
// and the user's private runtime folder.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "application-environment.h"
#include "test-support.h"
#include "velk-platform-process.h"

extern char **environ;

namespace {

using tolvane::test::TempDir;

// Copies the service stand-in under the given file name into the folder.
QString copyStandIn(const TempDir &folder, const char *name)
{
    const QString target = QString::fromStdString(folder.file(name));
    EXPECT_TRUE(QFile::copy(QStringLiteral(TOLVANE_SERVICE_STANDIN), target));
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return target;
}

// Starts a program without reaping it: the test decides when (or whether) to wait.
pid_t spawn(const QString &program, bool ignoreTerm = false)
{
    const QByteArray path = QFile::encodeName(program);
    char *argv[] = {const_cast<char *>(path.constData()), nullptr};
    std::vector<char *> environment;
    for (char **entry = environ; *entry; ++entry)
        environment.push_back(*entry);
    char ignore[] = "TOLVANE_STANDIN_IGNORE_TERM=1";
    if (ignoreTerm)
        environment.push_back(ignore);
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, path.constData(), &actions, nullptr, argv, environment.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool reaped(pid_t pid, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    do {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        ::usleep(10000);
    } while (timer.elapsed() < milliseconds);
    return false;
}

// The stand-in is ready once it runs its own executable (no longer the spawning copy).
void waitUntilRunning(pid_t pid, const QString &program)
{
    QElapsedTimer timer;
    timer.start();
    while (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() != QFileInfo(program).canonicalFilePath()
           && timer.elapsed() < 3000)
        ::usleep(5000);
}

TEST(ManagerProcesses, AreFoundByTheirWholeExecutableNotTheCutName)
{
    TempDir folder;
    // Both names begin with the same 15 characters, which is all the kernel keeps as the name.
    const QString service = copyStandIn(folder, "tolvane-service-macosx");
    const QString other = copyStandIn(folder, "tolvane-service-macosx-other");
    const pid_t servicePid = spawn(service);
    const pid_t otherPid = spawn(other);
    waitUntilRunning(servicePid, service);
    waitUntilRunning(otherPid, other);

    EXPECT_EQ(velk::platform::findProcessesByExecutable(service), QVector<pid_t>{servicePid});
    EXPECT_EQ(velk::platform::findProcessesByExecutable(other), QVector<pid_t>{otherPid});

    EXPECT_EQ(velk::platform::endProcessesByExecutable(service), 1);
    EXPECT_TRUE(reaped(servicePid, 1000));
    EXPECT_EQ(::kill(otherPid, 0), 0) << "a process of another executable was ended";
    ::kill(otherPid, SIGKILL);
    EXPECT_TRUE(reaped(otherPid, 3000));
}

TEST(ManagerProcesses, NeverListsTheCallingProcess)
{
    // Other copies of this test program may run beside it; only this one must never be listed.
    EXPECT_FALSE(velk::platform::findProcessesByExecutable(QCoreApplication::applicationFilePath()).contains(::getpid()));
}

TEST(ManagerProcesses, AProcessThatIgnoresTermIsKilledAfterTheGraceTime)
{
    TempDir folder;
    const QString service = copyStandIn(folder, "tolvane-service-macosx");
    const pid_t pid = spawn(service, true);
    waitUntilRunning(pid, service);
    ::usleep(100000); // its SIGTERM disposition is set first thing

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(velk::platform::endProcessesByExecutable(service, 500), 1);
    EXPECT_GE(timer.elapsed(), 450);
    EXPECT_LT(timer.elapsed(), 2500);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ManagerProcesses, AZombieCountsAsGone)
{
    TempDir folder;
    const QString service = copyStandIn(folder, "tolvane-service-macosx");
    const pid_t pid = spawn(service);
    waitUntilRunning(pid, service);

    // Nobody reaps the child while the call waits: it stays a zombie, which must not hold it up.
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(velk::platform::endProcessesByExecutable(service, 3000), 1);
    EXPECT_LT(timer.elapsed(), 1500);
    EXPECT_TRUE(velk::platform::findProcessesByExecutable(service).isEmpty());
    EXPECT_TRUE(reaped(pid, 1000));
}

TEST(ManagerProcesses, AReplacedExecutableIsStillFoundByItsPath)
{
    TempDir folder;
    const QString service = copyStandIn(folder, "tolvane-service-macosx");
    const pid_t pid = spawn(service);
    waitUntilRunning(pid, service);
    // An update puts a new file at the path while the old copy runs.
    ASSERT_TRUE(QFile::remove(service));
    copyStandIn(folder, "tolvane-service-macosx");

    EXPECT_EQ(velk::platform::endProcessesByExecutable(service), 1);
    EXPECT_TRUE(reaped(pid, 1000));
}

TEST(ManagerProcesses, TheServiceIsLookedForBesideTheProgram)
{
    EXPECT_EQ(velk::platform::serviceExecutablePath(),
              QCoreApplication::applicationDirPath() + QStringLiteral("/tolvane-service-macosx"));
}

TEST(ManagerProcesses, WithoutARuntimeFolderAPrivateOneIsMadeInTheHomeFolder)
{
    TempDir home;
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("HOME", QByteArray::fromStdString(home.path()));
    qunsetenv("XDG_RUNTIME_DIR");

    const QString expected = QString::fromStdString(home.file(".tolvane-runtime"));
    EXPECT_EQ(velk::platform::userRuntimeFolder(), expected);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(expected).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder someone left open is closed again before use.
    ::chmod(QFile::encodeName(expected).constData(), 0755);
    EXPECT_EQ(velk::platform::userRuntimeFolder(), expected);
    ASSERT_EQ(::stat(QFile::encodeName(expected).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    qputenv("HOME", savedHome);
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

} // namespace
