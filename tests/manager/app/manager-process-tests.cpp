// The process stand-ins: finding and ending processes by their executable through /proc,
// and the user's private runtime folder.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "application-environment.h"
#include "test-support.h"
#include "velk-platform-process.h"

namespace {

using tolvane::test::spawnStandIn;
using tolvane::test::TempDir;
using tolvane::test::waitUntil;

const std::vector<std::string> IgnoreTerm = {"TOLVANE_STANDIN_IGNORE_TERM=1"};

// A duration in whole milliseconds, as a failure shows it.
long long ms(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Copies the service stand-in under the given file name into the folder.
QString standInCopy(const TempDir &folder, const char *name)
{
    const QString target = QString::fromStdString(folder.file(name));
    EXPECT_TRUE(tolvane::test::copyStandIn(target));
    return target;
}

// A start may take long on a busy machine: the waits below end at the event, or after this.
constexpr int START_MILLISECONDS = 30000;

// The stand-in is ready once it runs its own executable (no longer the spawning copy).
bool waitUntilRunning(pid_t pid, const QString &program)
{
    return waitUntil(
        [&] {
            return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() ==
                   QFileInfo(program).canonicalFilePath();
        },
        START_MILLISECONDS);
}

// Whether the process ignores the signal, by the kernel's account (SigIgn in /proc/<pid>/status).
bool ignores(pid_t pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigIgn:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

TEST(ManagerProcesses, AreFoundByTheirWholeExecutableNotTheCutName)
{
    TempDir folder;
    // Both names begin with the same 15 characters, which is all the kernel keeps as the name.
    const QString service = standInCopy(folder, "tolvane-service-macosx");
    const QString other = standInCopy(folder, "tolvane-service-macosx-other");
    auto serviceProcess = spawnStandIn(service);
    auto otherProcess = spawnStandIn(other);
    ASSERT_TRUE(waitUntilRunning(serviceProcess.pid(), service));
    ASSERT_TRUE(waitUntilRunning(otherProcess.pid(), other));

    EXPECT_EQ(velk::platform::findProcessesByExecutable(service), QVector<pid_t>{serviceProcess.pid()});
    EXPECT_EQ(velk::platform::findProcessesByExecutable(other), QVector<pid_t>{otherProcess.pid()});

    EXPECT_EQ(velk::platform::endProcessesByExecutable(service), 1);
    EXPECT_TRUE(serviceProcess.reaped(1000));
    EXPECT_TRUE(otherProcess.send(0)) << "a process of another executable was ended";
    otherProcess.send(SIGKILL);
    EXPECT_TRUE(otherProcess.reaped(3000));
}

// A process its own user may not look into (not dumpable: here, as after an exec of a file that
// user cannot read) hides its executable's link from that user: it is found by the absolute path
// it was started as, still apart from another program of the same cut name.
TEST(ManagerProcesses, AreFoundWhenTheirExecutableIsHiddenFromTheirUser)
{
    constexpr uid_t User = 61013;
    TempDir folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string service = folder.file("tolvane-service-macosx");
    const std::string other = folder.file("tolvane-service-macosx-other");
    for (const std::string &copy : {service, other}) {
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), QString::fromStdString(copy)));
        ASSERT_EQ(::chmod(copy.c_str(), 0711), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As the user: start both, then look for each.
        if (::setgid(User) != 0 || ::setuid(User) != 0)
            ::_exit(10);
        pid_t started[2] = {};
        const std::string programs[2] = {service, other};
        for (int i = 0; i < 2; ++i) {
            started[i] = ::fork();
            if (started[i] == 0) {
                ::execl(programs[i].c_str(), programs[i].c_str(), "60", static_cast<char *>(nullptr));
                ::_exit(127);
            }
        }
        const bool running = waitUntil(
            [&] {
                for (const pid_t pid : started) {
                    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
                    if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "tolvane-service")
                        return false;
                }
                return true;
            },
            START_MILLISECONDS);
        const bool hidden = !QFileInfo(QStringLiteral("/proc/%1/exe").arg(started[0])).isReadable() &&
                            ::access(("/proc/" + std::to_string(started[0]) + "/exe").c_str(), F_OK) != 0;
        const bool found =
            velk::platform::findProcessesByExecutable(QString::fromStdString(service)) == QVector<pid_t>{started[0]} &&
            velk::platform::findProcessesByExecutable(QString::fromStdString(other)) == QVector<pid_t>{started[1]};
        for (const pid_t pid : started)
            ::kill(pid, SIGKILL);
        ::_exit(!running ? 11 : !hidden ? 12 : !found ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // 11: not started, 12: the link was readable, 13: not found as started.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ManagerProcesses, NeverListsTheCallingProcess)
{
    // Other copies of this test program may run beside it; only this one must never be listed.
    EXPECT_FALSE(velk::platform::findProcessesByExecutable(QCoreApplication::applicationFilePath()).contains(::getpid()));
}

TEST(ManagerProcesses, AProcessThatIgnoresTermIsKilledAfterTheGraceTime)
{
    TempDir folder;
    const QString service = standInCopy(folder, "tolvane-service-macosx");
    auto process = spawnStandIn(service, IgnoreTerm);
    // Its SIGTERM disposition is set first thing, not at once.
    ASSERT_TRUE(waitUntil([&] { return ignores(process.pid(), SIGTERM); }, START_MILLISECONDS));

    QElapsedTimer timer;
    timer.start();
    velk::platform::ProcessEndRecord record;
    EXPECT_EQ(velk::platform::endProcessesByExecutable(service, 500, &record), 1);
    EXPECT_GE(timer.elapsed(), 450);
    EXPECT_LT(timer.elapsed(), tolvane::test::PatientMs) << "it waited for ever";
    // SIGKILL at the grace time's end, as the call recorded its SIGTERM and its SIGKILL: never
    // before it, and not later than three times it.
    EXPECT_EQ(record.killed, 1);
    EXPECT_GE(ms(record.killSent - record.termSent), 500);
    EXPECT_LE(ms(record.killSent - record.termSent), 3 * 500) << "SIGKILL came late";
    int status = 0;
    ASSERT_TRUE(process.reaped(3000, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ManagerProcesses, AZombieCountsAsGone)
{
    TempDir folder;
    const QString service = standInCopy(folder, "tolvane-service-macosx");
    auto process = spawnStandIn(service);
    ASSERT_TRUE(waitUntilRunning(process.pid(), service));

    // Nobody reaps the child while the call waits: it stays a zombie, which must not hold it up.
    QElapsedTimer timer;
    timer.start();
    // A grace time past the patient bound: a call the zombie held is seen, however slow the machine.
    EXPECT_EQ(velk::platform::endProcessesByExecutable(service, 2 * tolvane::test::PatientMs), 1);
    EXPECT_LT(timer.elapsed(), tolvane::test::PatientMs);
    EXPECT_TRUE(velk::platform::findProcessesByExecutable(service).isEmpty());
    EXPECT_TRUE(process.reaped(1000));
}

TEST(ManagerProcesses, AReplacedExecutableIsStillFoundByItsPath)
{
    TempDir folder;
    const QString service = standInCopy(folder, "tolvane-service-macosx");
    auto process = spawnStandIn(service);
    ASSERT_TRUE(waitUntilRunning(process.pid(), service));
    // An update puts a new file at the path while the old copy runs.
    ASSERT_TRUE(QFile::remove(service));
    standInCopy(folder, "tolvane-service-macosx");

    EXPECT_EQ(velk::platform::endProcessesByExecutable(service), 1);
    EXPECT_TRUE(process.reaped(1000));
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

TEST(ManagerProcesses, TheSessionsRuntimeFolderIsUsedOnlyWhenPrivateAndNeverChanged)
{
    TempDir place;
    const QString own = QString::fromStdString(place.file("home/.tolvane-runtime"));
    QDir().mkpath(QString::fromStdString(place.file("home")));
    const QString privateFolder = QString::fromStdString(place.file("private"));
    QDir().mkpath(privateFolder);
    ::chmod(QFile::encodeName(privateFolder).constData(), 0700);
    struct Case {
        const char *what;
        QString runtime;
        std::function<void(const QString &)> make; // what is at the path, if anything
        bool used;
    };
    const auto folderWithFile = [](mode_t mode) {
        return [mode](const QString &path) {
            QDir().mkpath(path);
            QFile other(path + QStringLiteral("/someone-else"));
            ASSERT_TRUE(other.open(QIODevice::WriteOnly));
            other.write("theirs");
            other.close();
            ::chmod(QFile::encodeName(path).constData(), mode);
        };
    };
    const Case cases[] = {
        {"a private folder", QString::fromStdString(place.file("run-private")), folderWithFile(0700), true},
        {"a shared folder", QString::fromStdString(place.file("run-shared")), folderWithFile(01777), false},
        {"a folder others may read", QString::fromStdString(place.file("run-open")), folderWithFile(0755), false},
        {"a link to a private folder", QString::fromStdString(place.file("run-link")),
         [&](const QString &path) { ASSERT_TRUE(QFile::link(privateFolder, path)); }, false},
        {"a missing folder", QString::fromStdString(place.file("run-missing")), nullptr, false},
        {"a relative path", QStringLiteral("run-relative"), nullptr, false},
    };
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("HOME", QFile::encodeName(QString::fromStdString(place.file("home"))));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.make)
            c.make(c.runtime);
        struct stat before {};
        const bool existed = ::lstat(QFile::encodeName(c.runtime).constData(), &before) == 0;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(c.runtime));

        EXPECT_EQ(velk::platform::userRuntimeFolder(), c.used ? c.runtime : own);

        struct stat after {};
        EXPECT_EQ(::lstat(QFile::encodeName(c.runtime).constData(), &after) == 0, existed) << "made or removed";
        if (existed) {
            EXPECT_EQ(after.st_mode, before.st_mode) << "its mode was changed";
            if (S_ISDIR(after.st_mode)) {
                EXPECT_EQ(tolvane::test::readFile(c.runtime.toStdString() + "/someone-else"), QByteArray("theirs"));
            }
        }
        struct stat link {};
        ASSERT_EQ(::stat(QFile::encodeName(privateFolder).constData(), &link), 0);
        EXPECT_EQ(link.st_mode & 07777, 0700u);
    }
    qputenv("HOME", savedHome);
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

} // namespace
