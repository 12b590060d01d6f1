// The programs' data and configuration folders follow the XDG base-directory rule: an absolute
// $XDG_DATA_HOME / $XDG_CONFIG_HOME is used as given, a relative one is invalid and ignored
// (the folder under the home is used), as an unset one is.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

#include "settings-test-support.h"
#include "velk-platform-settings.h"
#include "velk-platform.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace {


struct Store {
    const char *what;
    QString (*path)();
    std::unique_ptr<velk::platform::SettingsStore> (*open)();
};

// The programs' stores with their paths in a fresh configuration folder.
class PlatformSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(config.isValid());
        velk::platform::setManagerDefaultSettingsPath(QString());
        velk::platform::setManagerApplicationSettingsPath(QString());
    }

    QTemporaryDir config;
    const QByteArray configHome = config.path().toUtf8();
    const VariablesSet variables{{{"XDG_CONFIG_HOME", configHome.constData()}, {"XDG_DATA_HOME", nullptr}}};
    const std::vector<Store> stores = {
        {"service", velk::platform::serviceSettingsPath, velk::platform::openServiceSettings},
        {"manager", velk::platform::managerDefaultSettingsPath, velk::platform::openManagerDefaultSettings},
        {"manager application", velk::platform::managerApplicationSettingsPath,
         velk::platform::openManagerApplicationSettings}};
};

void makeFolderOf(const QString &path)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
}

// Dated back, as a file a writer left long ago.
void makeOld(const QString &path)
{
    const timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// What the toolkit's own lock leaves of a writer that has ended while holding it.
void leaveEndedWritersLock(const QString &path)
{
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        QLockFile taken(path);
        ::_exit(taken.lock() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GT(QFileInfo(path).size(), 0);
}

void writeFileOf(const QString &path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[General]\nsaved=1\n");
}




bool waitUntilExists(const QString &path)
{
    for (int tries = 0; tries < 500 && !QFileInfo::exists(path); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return QFileInfo::exists(path);
}




} // namespace

TEST(PlatformPaths, ARelativeXdgDataOrConfigHomeIsIgnored)
{
    const struct {
        const char *what;
        const char *dataHome; // nullptr: unset
        const char *configHome;
        const char *data;     // expected
        const char *config;
    } cases[] = {
        {"unset", nullptr, nullptr, "/home/u/.local/share", "/home/u/.config"},
        {"empty", "", "", "/home/u/.local/share", "/home/u/.config"},
        {"absolute", "/srv/data", "/srv/config", "/srv/data", "/srv/config"},
        {"relative", "rel/data", "rel/config", "/home/u/.local/share", "/home/u/.config"},
        {"relative to the current folder", "./data", "./config", "/home/u/.local/share", "/home/u/.config"},
        {"a home-like word", "~/data", "~/config", "/home/u/.local/share", "/home/u/.config"},
    };
    const QString savedName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("tolvane-service-macosx"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const VariablesSet variables({{"HOME", "/home/u"}, {"XDG_DATA_HOME", c.dataHome}, {"XDG_CONFIG_HOME", c.configHome}});
        const QString data = QString::fromLatin1(c.data), config = QString::fromLatin1(c.config);
        EXPECT_EQ(velk::platform::dataFolder(), data);
        EXPECT_EQ(velk::platform::applicationDataFolder(), data + QStringLiteral("/tolvane-service-macosx"));
        EXPECT_EQ(velk::platform::configurationFolder(), config);
        EXPECT_EQ(velk::platform::managerDefaultSettingsPath(), config + QStringLiteral("/Tolvane/tolvane-management.conf"));
        EXPECT_EQ(velk::platform::serviceSettingsPath(),
                  config + QStringLiteral("/com.velk.tolvane/TolvaneJSONPService.conf"));
    }
    QCoreApplication::setApplicationName(savedName);
}

// A store file or lock chain entry that is not a regular file, made by the user or a program
// with the user's rights, had the toolkit block for ever on its first read (a FIFO) or retry for
// ever (a folder it cannot take away), and a lock another process keeps had it wait as long. The
// store is kept in memory for the run instead, with one warning that names what to remove, and
// the blocking entry is left as it is.
TEST_F(PlatformSettings, AStoreThatWouldBlockIsKeptInMemoryForTheRunWithOneWarning)
{
    const struct {
        const char *what;
        const char *blocking; // after the store's file name
        std::function<void(const QString &file)> make;
        const char *remedy;
    } rows[] = {
        {"a FIFO at the lock", ".lock",
         [](const QString &file) { ASSERT_EQ(::mkfifo(QFile::encodeName(file + ".lock").constData(), 0600), 0); },
         "remove it"},
        {"a FIFO at the lock's remover beside the lock of an ended writer", ".lock.rmlock",
         [](const QString &file) {
             leaveEndedWritersLock(file + ".lock");
             ASSERT_EQ(::mkfifo(QFile::encodeName(file + ".lock.rmlock").constData(), 0600), 0);
         },
         "remove it"},
        {"a folder at the lock", ".lock", [](const QString &file) { ASSERT_TRUE(QDir().mkdir(file + ".lock")); },
         "remove it"},
        {"a link at the lock to a FIFO", ".lock",
         [](const QString &file) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(file + ".fifo").constData(), 0600), 0);
             ASSERT_TRUE(QFile::link(file + ".fifo", file + ".lock"));
         },
         "remove it"},
        {"a FIFO at the store file", "",
         [](const QString &file) {
             QFile::remove(file);
             ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
         },
         "remove it"},
    };
    for (const Store &store : stores) {
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(store.what) + ": " + row.what);
            const QString file = store.path();
            makeFolderOf(file);
            writeFileOf(file);
            row.make(file);
            if (HasFatalFailure())
                return;
            const QString blocking = file + QLatin1String(row.blocking);
            const bool fileIsRegular = *row.blocking != '\0';
            std::string warnings;
            const bool used = runInChild(
                [&] {
                    {
                        const std::unique_ptr<velk::platform::SettingsStore> settings = store.open();
                        settings->setValue(QStringLiteral("k"), 7);
                        settings->sync();
                        if (settings->status() != QSettings::AccessError)
                            return false;
                    }
                    // The next use in the run reads what the first set, and what the file held.
                    const std::unique_ptr<velk::platform::SettingsStore> again = store.open();
                    return again->value(QStringLiteral("k")).toInt() == 7 &&
                           again->value(QStringLiteral("saved")).toInt() == (fileIsRegular ? 1 : 0);
                },
                20000, &warnings);
            EXPECT_TRUE(used) << "blocked, or not kept in memory\n" << warnings;
            EXPECT_EQ(linesIn(warnings), 1u) << warnings;
            EXPECT_NE(warnings.find(blocking.toStdString() + " is "), std::string::npos) << warnings;
            EXPECT_NE(warnings.find(row.remedy), std::string::npos) << warnings;
            struct stat info {};
            EXPECT_EQ(::lstat(QFile::encodeName(blocking).constData(), &info), 0) << "left as it was";
            if (fileIsRegular) {
                EXPECT_FALSE(readFileOf(file).contains("k=")) << readFileOf(file).toStdString();
            }
            QDir(file + ".lock").removeRecursively();
            for (const QString &left : {file, file + ".lock", file + ".lock.rmlock", file + ".fifo"})
                QFile::remove(left);
        }

        // Held by a live process for longer than the open waits: named with its process.
        SCOPED_TRACE(std::string(store.what) + ": the lock held by a live process");
        const QString file = store.path();
        makeFolderOf(file);
        writeFileOf(file);
        FILE *holder = ::popen((std::string(CORE_RUNTIME_HELPER) + " hold '" + (file + ".lock").toStdString() + "'")
                                   .c_str(),
                               "w");
        ASSERT_NE(holder, nullptr);
        ASSERT_TRUE(waitForLockOwner(file + ".lock"));
        std::string warnings;
        EXPECT_TRUE(runInChild(
            [&] {
                const std::unique_ptr<velk::platform::SettingsStore> settings = store.open();
                settings->setValue(QStringLiteral("k"), 7);
                settings->sync();
                return settings->status() == QSettings::AccessError && settings->value(QStringLiteral("saved")).toInt() == 1;
            },
            20000, &warnings))
            << warnings;
        ::pclose(holder);
        EXPECT_EQ(linesIn(warnings), 1u) << warnings;
        EXPECT_NE(warnings.find((file + ".lock").toStdString() + " is held by process "), std::string::npos)
            << warnings;
        EXPECT_NE(warnings.find("(core-runtime-helper)"), std::string::npos) << warnings;
        EXPECT_FALSE(readFileOf(file).contains("k="));
        QFile::remove(file);
    }
}

// A writer ended between making "<file>.lock", or the "<file>.lock.rmlock" it takes to remove a
// stale one (and that one's own), and writing its owner into it leaves the file empty, and the next
// writer waits 30 s for it as for a live owner's (service starts that met one logged "Started
// Successfully" 32 s after listening). The programs' stores take such a file away when they are
// opened; a lock file someone holds, or that names an owner, stays.
TEST_F(PlatformSettings, AnEmptyLockFileNobodyHoldsIsTakenAwayWhenTheStoreIsOpened)
{
    for (const Store &store : stores) {
        const QString lock = store.path() + QStringLiteral(".lock");
        makeFolderOf(lock);
        for (const QString &taken : {lock, lock + QStringLiteral(".rmlock"), lock + QStringLiteral(".rmlock.rmlock")}) {
            SCOPED_TRACE(std::string(store.what) + " " + taken.toStdString());
            const QByteArray name = QFile::encodeName(taken);

            // Empty, held by nobody, and older than a writer between making and locking it
            // could be: taken away before the store writes.
            QFile(taken).open(QIODevice::WriteOnly);
            makeOld(taken);
            {
                const std::unique_ptr<velk::platform::SettingsStore> settings = store.open();
                EXPECT_FALSE(QFile::exists(taken));
                settings->setValue(QStringLiteral("k"), 1);
                settings->sync();
                EXPECT_EQ(settings->status(), QSettings::NoError);
            }

            // Empty but held (a writer between locking and writing it), or naming an owner (left to
            // the store's own staleness rule): left. Opened in a process of its own, as a lock
            // kept this long leaves the store unsaved for the run.
            const auto openElsewhere = [&] {
                std::string warnings;
                EXPECT_TRUE(runInChild([&] { return store.open() != nullptr; }, 20000, &warnings)) << warnings;
            };
            QFile(taken).open(QIODevice::WriteOnly);
            makeOld(taken);
            const int held = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
            openElsewhere();
            EXPECT_TRUE(QFile::exists(taken));
            ::close(held);
            {
                QFile file(taken);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write("4242\nsomeone\nelsewhere\n");
            }
            openElsewhere();
            EXPECT_TRUE(QFile::exists(taken));
            QFile::remove(taken);
        }

        // What writers ended one after another while taking stale locks away leave: the lock of a
        // writer that has ended, written by the toolkit's own lock, as many ".rmlock" levels of
        // ended writers, and an empty ".rmlock" of the last, just made or long ago. The lock is
        // free at once, or once the empty file has been there a few seconds.
        for (const bool old : {true, false}) {
            for (int endedLevels = 1; endedLevels <= 2; ++endedLevels) {
                SCOPED_TRACE(std::string(store.what) + " ended writers' lock levels: " + std::to_string(endedLevels) +
                             (old ? ", the empty one old" : ", the empty one new"));
                QString level = lock;
                for (int ended = 0; ended < endedLevels; ++ended, level += QStringLiteral(".rmlock"))
                    leaveEndedWritersLock(level);
                QFile(level).open(QIODevice::WriteOnly);
                if (old)
                    makeOld(level);
                store.open();
                QLockFile next(lock);
                EXPECT_TRUE(next.tryLock(5000)) << "the toolkit waits for the empty file to be 30 s old";
                next.unlock();
                for (QString left = lock; !left.endsWith(QStringLiteral(".rmlock.rmlock.rmlock"));
                     left += QStringLiteral(".rmlock"))
                    QFile::remove(left);
            }
        }
    }
}

// An empty lock file nobody holds may be a live writer's between its making and its lock: it
// stays while the writer locks and writes it, though that takes a moment.
TEST_F(PlatformSettings, ALiveWritersNewEmptyLockFileStays)
{
    for (const Store &store : stores) {
        SCOPED_TRACE(store.what);
        const QString lock = store.path() + QStringLiteral(".lock");
        makeFolderOf(lock);
        const QByteArray name = QFile::encodeName(lock);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            const std::string owner = std::to_string(::getpid()) + "\ncore-runtime-tests\n";
            (void)!::write(fd, owner.data(), owner.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Still the file at the name when the writer is done with it.
            struct stat opened {}, named {};
            const bool kept = ::fstat(fd, &opened) == 0 && ::lstat(name.constData(), &named) == 0 &&
                              opened.st_ino == named.st_ino;
            ::unlink(name.constData());
            ::_exit(locked && kept ? 0 : 1);
        }
        ASSERT_TRUE(waitUntilExists(lock));
        {
            const std::unique_ptr<velk::platform::SettingsStore> settings = store.open();
            settings->setValue(QStringLiteral("k"), 1);
            settings->sync();
            EXPECT_EQ(settings->status(), QSettings::NoError);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer's lock file was taken away";
    }
}

// Writers of one store and a program opening it meanwhile: no writer finds its lock file taken
// (taking a live writer's new lock file away had two writers hold the store at once, and lost
// keys). Whether each key is there is not asked: the toolkit's store loses one now and then under
// writers of several processes alone.
TEST_F(PlatformSettings, ConcurrentWritersKeepTheirLocksWhileTheStoreIsOpened)
{
    constexpr int WRITERS = 6;
    constexpr int KEYS = 200;
    for (const Store &store : stores) {
        SCOPED_TRACE(store.what);
        const QString file = store.path();
        makeFolderOf(file);
        std::vector<FILE *> writers;
        for (int writer = 0; writer < WRITERS; ++writer) {
            const std::string command = std::string(CORE_RUNTIME_HELPER) + " settings-write '" + file.toStdString() +
                                        "' w" + std::to_string(writer) + "- " + std::to_string(KEYS) + " 2>>'" +
                                        config.filePath(QStringLiteral("writers.txt")).toStdString() + "'";
            writers.push_back(::popen(command.c_str(), "r"));
            ASSERT_NE(writers.back(), nullptr);
        }
        const pid_t opener = ::fork();
        ASSERT_GE(opener, 0);
        if (opener == 0) {
            for (;;)
                store.open();
        }
        int failed = 0;
        for (FILE *writer : writers)
            failed += ::pclose(writer) != 0;
        ::kill(opener, SIGKILL);
        ::waitpid(opener, nullptr, 0);
        EXPECT_EQ(failed, 0) << "a write failed, or a writer's lock file was taken:\n"
                             << readFileOf(config.filePath(QStringLiteral("writers.txt"))).toStdString();
    }
}

// How a lock chain entry is judged before the toolkit reads it (which it does whole, and then
// waits for a file it cannot read an owner from as for a live one's).
TEST_F(PlatformSettings, ALockFileIsTheToolkitsOnlyWhenSmallAndNamingAProcess)
{
    using Kind = velk::platform::LockFileState;
    const QString lock = config.filePath(QStringLiteral("store.conf.lock"));
    const QByteArray name = QFile::encodeName(lock);
    const struct {
        const char *what;
        std::function<void()> make;
        Kind::Kind kind;
        qint64 pid;
        const char *program;
    } rows[] = {
        {"absent", [] {}, Kind::Absent, 0, ""},
        {"empty", [&] { QFile(lock).open(QIODevice::WriteOnly); }, Kind::Empty, 0, ""},
        {"the toolkit's", [&] { writeBytes(lock, "4242\nsomeone\nelsewhere\n"); }, Kind::Named, 4242, "someone"},
        {"a process id alone", [&] { writeBytes(lock, "17"); }, Kind::Named, 17, ""},
        {"4 KiB naming a process", [&] { writeBytes(lock, "17\n\n" + QByteArray(4092, 'x')); }, Kind::Named, 17,
         ""},
        {"one byte over 4 KiB", [&] { writeBytes(lock, "17\n\n" + QByteArray(4093, 'x')); }, Kind::Stale, 0, ""},
        {"1 GiB", [&] { ASSERT_EQ(::truncate(name.constData(), 1LL << 30), 0); }, Kind::Stale, 0, ""},
        {"no process id", [&] { writeBytes(lock, "someone\n"); }, Kind::Stale, 0, ""},
        {"process 0", [&] { writeBytes(lock, "0\nsomeone\n"); }, Kind::Stale, 0, ""},
        {"a negative number", [&] { writeBytes(lock, "-5\nsomeone\n"); }, Kind::Stale, 0, ""},
        {"a number and more", [&] { writeBytes(lock, "12a\nsomeone\n"); }, Kind::Stale, 0, ""},
        {"a number past a process id", [&] { writeBytes(lock, "99999999999\n"); }, Kind::Stale, 0, ""},
        {"the id on the second line", [&] { writeBytes(lock, "\n17\n"); }, Kind::Stale, 0, ""},
        {"zeros", [&] { writeBytes(lock, QByteArray(100, '\0')); }, Kind::Stale, 0, ""},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(name.constData(), 0600), 0); }, Kind::NotARegularFile, 0, ""},
        {"a folder", [&] { ASSERT_TRUE(QDir().mkdir(lock)); }, Kind::NotARegularFile, 0, ""},
        {"a link to the toolkit's", [&] {
             writeBytes(lock + "-target", "4242\nsomeone\n");
             ASSERT_TRUE(QFile::link(lock + "-target", lock));
         }, Kind::NotARegularFile, 0, ""},
        {"a link to /dev/zero", [&] { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), lock)); },
         Kind::NotARegularFile, 0, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        QFile::remove(lock);
        QDir().rmdir(lock);
        if (std::string(row.what) == "1 GiB")
            QFile(lock).open(QIODevice::WriteOnly);
        row.make();
        const auto started = std::chrono::steady_clock::now();
        const Kind state = velk::platform::readLockFile(name);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
        EXPECT_EQ(state.kind, row.kind);
        EXPECT_EQ(state.pid, row.pid);
        EXPECT_EQ(state.program.toStdString(), row.program);
    }
    QFile::remove(lock);
    QFile::remove(lock + "-target");
}

// A lock file or store too large to be ours, a lock that names no process, and a lock another
// process keeps, touching it all the time: the open never reads what is too large, never waits
// for a lock more than 10 s, and never names a "process 0". What no writer holds is taken away
// and the store is saved; what is held, or too large, keeps the store in memory with one warning.
TEST_F(PlatformSettings, NoLockOrStoreFileHoldsAnOpenPastItsBound)
{
    const auto sparse = [](const QString &path, qint64 size) {
        QFile(path).open(QIODevice::WriteOnly);
        ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), size), 0);
    };
    const struct {
        const char *what;
        std::function<void(const QString &file)> make;
        const char *warning; // after the store's path
        bool saved;
    } rows[] = {
        {"a lock of 1 GiB", [&](const QString &file) { sparse(file + ".lock", 1LL << 30); },
         ".lock was no writer's (larger than 4 KiB) and is taken away", true},
        {"a lock of 100 MB at the remover beside the lock of an ended writer",
         [&](const QString &file) {
             leaveEndedWritersLock(file + ".lock");
             sparse(file + ".lock.rmlock", 100'000'000);
         },
         ".lock.rmlock was no writer's (larger than 4 KiB) and is taken away", true},
        {"a lock naming no process", [](const QString &file) { writeBytes(file + ".lock", "garbage\n"); },
         ".lock was no writer's (no process id on its first line) and is taken away", true},
        {"a store of 1.5 GiB", [&](const QString &file) { sparse(file, 3LL << 29); },
         " is not saved in this run: ", false},
    };
    for (const Store &store : stores) {
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(store.what) + ": " + row.what);
            const QString file = store.path();
            makeFolderOf(file);
            writeFileOf(file);
            row.make(file);
            if (HasFatalFailure())
                return;
            std::string warnings;
            const auto started = std::chrono::steady_clock::now();
            const bool used = runInChild(
                [&] {
                    const std::unique_ptr<velk::platform::SettingsStore> settings = store.open();
                    const bool empty = settings->allKeys().isEmpty();
                    settings->setValue(QStringLiteral("k"), 7);
                    settings->sync();
                    return row.saved ? settings->status() == QSettings::NoError
                                     : settings->status() == QSettings::AccessError && empty;
                },
                20000, &warnings);
            EXPECT_TRUE(used) << warnings;
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
            EXPECT_EQ(linesIn(warnings), 1u) << warnings;
            EXPECT_NE(warnings.find(file.toStdString() + row.warning), std::string::npos) << warnings;
            if (row.saved)
                EXPECT_TRUE(readFileOf(file).contains("k=7")) << readFileOf(file).left(200).toStdString();
            else
                EXPECT_NE(warnings.find(" is larger than 16 MiB"), std::string::npos) << warnings;
            for (const QString &left : {file, file + ".lock", file + ".lock.rmlock"})
                QFile::remove(left);
        }
    }

    // Held: by a process that names none (an advisory lock on a file of 1 GiB), or by the
    // toolkit's lock of a live process that touches it all the time.
    const QString file = stores.front().path();
    makeFolderOf(file);
    writeFileOf(file);
    const QByteArray lock = QFile::encodeName(file + ".lock");
    sparse(file + ".lock", 1LL << 30);
    const int held = ::open(lock.constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    std::string warnings;
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(runInChild([&] { return stores.front().open() != nullptr; }, 20000, &warnings)) << warnings;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ::close(held);
    EXPECT_EQ(linesIn(warnings), 1u) << warnings;
    EXPECT_NE(warnings.find(lock.toStdString() + " is held by another process"), std::string::npos) << warnings;
    QFile::remove(file + ".lock");

    FILE *holder = ::popen((std::string(CORE_RUNTIME_HELPER) + " hold-touching '" + lock.toStdString() + "'").c_str(),
                           "w");
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(waitForLockOwner(file + ".lock"));
    warnings.clear();
    started = std::chrono::steady_clock::now();
    EXPECT_TRUE(runInChild([&] { return stores.front().open() != nullptr; }, 20000, &warnings)) << warnings;
    const auto waited = std::chrono::steady_clock::now() - started;
    ::pclose(holder);
    EXPECT_GE(waited, std::chrono::seconds(9)) << "the touched lock is waited for";
    EXPECT_LT(waited, std::chrono::seconds(11));
    EXPECT_EQ(linesIn(warnings), 1u) << warnings;
    EXPECT_NE(warnings.find(lock.toStdString() + " is held by process "), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find("process 0"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("(core-runtime-helper)"), std::string::npos) << warnings;
}

namespace {

std::chrono::steady_clock::time_point testNow;

std::chrono::steady_clock::time_point testClock()
{
    return testNow;
}

} // namespace

// A store kept in memory tries its file again at a later open or write, at most once a minute by
// the program's clock, and at the end of each use whatever the minute, always without waiting;
// once nothing is in the way it writes the keys this run changed over what the file holds by then
// (another program's keys stay), says so, and is saved from then on. Here the use that sets k2
// ends once the FIFO is gone (saved again), the FIFO is back at k3's open (kept in memory again),
// and k4's use ends once it has gone again (saved again).
TEST_F(PlatformSettings, AStoreKeptInMemoryIsSavedAgainOnceItCanBe)
{
    for (const Store &store : stores) {
        SCOPED_TRACE(store.what);
        const QString file = store.path();
        makeFolderOf(file);
        writeBytes(file, "[General]\nsaved=1\nother=2\ngone=3\n");
        const QByteArray lock = QFile::encodeName(file + ".lock");
        ASSERT_EQ(::mkfifo(lock.constData(), 0600), 0);
        std::string warnings;
        EXPECT_TRUE(runInChild(
            [&] {
                testNow = std::chrono::steady_clock::now();
                velk::platform::setSettingsClock(testClock);
                const auto set = [&](const char *key, int value) {
                    const std::unique_ptr<velk::platform::SettingsStore> settings = store.open();
                    settings->setValue(QLatin1String(key), value);
                    settings->sync();
                    return settings->status();
                };
                bool ok = set("k", 7) == QSettings::AccessError;
                { store.open()->remove(QStringLiteral("gone")); }
                // Another program writes meanwhile; the FIFO goes.
                ::unlink(lock.constData());
                QSettings(file, QSettings::NativeFormat).setValue(QStringLiteral("other"), 5);
                testNow += std::chrono::seconds(30);
                ok = ok && set("k2", 8) == QSettings::AccessError;
                // Again in the way at the minute: the next try is a minute later.
                ok = ok && ::mkfifo(lock.constData(), 0600) == 0;
                testNow += std::chrono::seconds(31);
                ok = ok && set("k3", 9) == QSettings::AccessError;
                ::unlink(lock.constData());
                testNow += std::chrono::seconds(59);
                ok = ok && set("k4", 10) == QSettings::AccessError;
                testNow += std::chrono::seconds(2);
                ok = ok && set("k5", 11) == QSettings::NoError;
                const std::unique_ptr<velk::platform::SettingsStore> after = store.open();
                return ok && after->fileName() == file && after->value(QStringLiteral("k4")).toInt() == 10;
            },
            20000, &warnings))
            << warnings;
        QSettings saved(file, QSettings::NativeFormat);
        EXPECT_EQ(saved.value(QStringLiteral("saved")).toInt(), 1);
        EXPECT_EQ(saved.value(QStringLiteral("other")).toInt(), 5) << "another program's key stays";
        EXPECT_FALSE(saved.contains(QStringLiteral("gone")));
        for (const auto &[key, value] : {std::pair{"k", 7}, {"k2", 8}, {"k3", 9}, {"k4", 10}, {"k5", 11}})
            EXPECT_EQ(saved.value(QLatin1String(key)).toInt(), value) << key;
        EXPECT_EQ(linesIn(warnings), 4u) << warnings;
        const std::string savedAgain = "Settings store " + file.toStdString() + " is saved again";
        const std::size_t first = warnings.find(savedAgain);
        EXPECT_NE(first, std::string::npos) << warnings;
        EXPECT_NE(warnings.find(savedAgain, first + 1), std::string::npos) << warnings;
        QFile::remove(file);
    }
}

namespace {

// Starts a process that takes the lock and keeps it, touching it all the time when asked; it ends
// (and frees the lock) at pclose.
FILE *startHolder(const QString &lock, bool touching)
{
    FILE *holder = ::popen((std::string(CORE_RUNTIME_HELPER) + (touching ? " hold-touching '" : " hold '") +
                            lock.toStdString() + "'")
                               .c_str(),
                           "w");
    return holder && waitForLockOwner(lock) ? holder : nullptr;
}

} // namespace

// A store opened while its lock was free, then written after another process took the lock and
// keeps touching it (as the service writes its store long after it opened it): the toolkit's own
// lock waited for ever there. The write ends within the open's bound, the store is kept in memory
// with the warning, and a write a minute later, once the lock is free, saves what both set.
TEST_F(PlatformSettings, ALockTakenAfterTheOpenHoldsNoWritePastItsBound)
{
    for (const Store &store : stores) {
        SCOPED_TRACE(store.what);
        const QString file = store.path();
        makeFolderOf(file);
        writeFileOf(file);
        std::string warnings;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(runInChild(
            [&] {
                testNow = std::chrono::steady_clock::now();
                velk::platform::setSettingsClock(testClock);
                const std::unique_ptr<velk::platform::SettingsStore> settings = store.open();
                FILE *holder = startHolder(file + ".lock", true);
                if (!holder)
                    return false;
                settings->setValue(QStringLiteral("k"), 7);
                const auto writing = std::chrono::steady_clock::now();
                settings->sync();
                const auto waited = std::chrono::steady_clock::now() - writing;
                bool ok = settings->status() == QSettings::AccessError && waited < std::chrono::seconds(11) &&
                          settings->value(QStringLiteral("k")).toInt() == 7;
                ::pclose(holder);
                settings->setValue(QStringLiteral("k2"), 8);
                testNow += std::chrono::seconds(61);
                settings->sync();
                return ok && settings->status() == QSettings::NoError;
            },
            25000, &warnings))
            << "the write waited past its bound, or the store was not saved again\n"
            << warnings;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        EXPECT_EQ(linesIn(warnings), 2u) << warnings;
        EXPECT_NE(warnings.find("Settings store " + file.toStdString() + " is not saved in this run: " +
                                file.toStdString() + ".lock is held by process "),
                  std::string::npos)
            << warnings;
        EXPECT_NE(warnings.find("Settings store " + file.toStdString() + " is saved again"), std::string::npos)
            << warnings;
        QSettings saved(file, QSettings::NativeFormat);
        EXPECT_EQ(saved.value(QStringLiteral("saved")).toInt(), 1);
        EXPECT_EQ(saved.value(QStringLiteral("k")).toInt(), 7);
        EXPECT_EQ(saved.value(QStringLiteral("k2")).toInt(), 8);
        QFile::remove(file);
    }
}

// A store kept by a program for its run (the service keeps its own from its start), kept in memory
// from its open because another process held the lock: a write a minute later, once the lock is
// free, saves it again with every key the run set or removed before, inside the program's group.
TEST_F(PlatformSettings, AStoreKeptForTheRunIsSavedAgainAtALaterWrite)
{
    for (const Store &store : stores) {
        SCOPED_TRACE(store.what);
        const QString file = store.path();
        makeFolderOf(file);
        writeBytes(file, "[General]\nsaved=1\n[listener]\ngone=2\n");
        std::string warnings;
        EXPECT_TRUE(runInChild(
            [&] {
                testNow = std::chrono::steady_clock::now();
                velk::platform::setSettingsClock(testClock);
                FILE *holder = startHolder(file + ".lock", false);
                if (!holder)
                    return false;
                const std::unique_ptr<velk::platform::SettingsStore> settings = store.open();
                settings->beginGroup(QStringLiteral("listener"));
                settings->setValue(QStringLiteral("k"), 7);
                settings->remove(QStringLiteral("gone"));
                settings->sync();
                bool ok = settings->status() == QSettings::AccessError;
                ::pclose(holder);
                testNow += std::chrono::seconds(30);
                settings->setValue(QStringLiteral("k2"), 8);
                settings->sync();
                ok = ok && settings->status() == QSettings::AccessError;
                testNow += std::chrono::seconds(31);
                settings->setValue(QStringLiteral("k3"), 9);
                settings->sync();
                ok = ok && settings->status() == QSettings::NoError;
                // Saved from then on, at once.
                settings->setValue(QStringLiteral("k4"), 10);
                settings->sync();
                return ok && settings->status() == QSettings::NoError;
            },
            20000, &warnings))
            << warnings;
        EXPECT_EQ(linesIn(warnings), 2u) << warnings;
        EXPECT_NE(warnings.find("Settings store " + file.toStdString() + " is saved again"), std::string::npos)
            << warnings;
        QSettings saved(file, QSettings::NativeFormat);
        EXPECT_EQ(saved.value(QStringLiteral("saved")).toInt(), 1);
        EXPECT_FALSE(saved.contains(QStringLiteral("listener/gone")));
        for (const auto &[key, value] : {std::pair{"listener/k", 7}, {"listener/k2", 8}, {"listener/k3", 9},
                                         {"listener/k4", 10}})
            EXPECT_EQ(saved.value(QLatin1String(key)).toInt(), value) << key;
        QFile::remove(file);
    }
}
