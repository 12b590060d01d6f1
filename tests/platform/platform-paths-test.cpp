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
#include <future>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "settings-test-support.h"
#include "test-support.h"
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

void writeFileOf(const QString &path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[General]\nsaved=1\n");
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
    // The manager asks for the service's folder too: the asking program's name plays no part.
    const QString savedName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("tolvane-management"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const VariablesSet variables({{"HOME", "/home/u"}, {"XDG_DATA_HOME", c.dataHome}, {"XDG_CONFIG_HOME", c.configHome}});
        const QString data = QString::fromLatin1(c.data), config = QString::fromLatin1(c.config);
        EXPECT_EQ(velk::platform::dataFolder(), data);
        EXPECT_EQ(velk::platform::serviceLocalTlsFolder(), data + QStringLiteral("/tolvane-service-macosx/LocalTLS"));
        EXPECT_EQ(velk::platform::configurationFolder(), config);
        EXPECT_EQ(velk::platform::managerDefaultSettingsPath(), config + QStringLiteral("/Tolvane/tolvane-management.conf"));
        EXPECT_EQ(velk::platform::serviceSettingsPath(),
                  config + QStringLiteral("/com.velk.tolvane/TolvaneJSONPService.conf"));
    }
    QCoreApplication::setApplicationName(savedName);
}

// A store file or lock that is not a regular file, made by the user or a program with the user's
// rights, had the toolkit block for ever on its first read (a FIFO) or retry for ever (a folder it
// cannot take away), and a lock another process keeps had it wait as long. The store is kept in
// memory for the run instead, with one warning that names what to remove, and the blocking entry
// is left as it is.
TEST_F(PlatformSettings, AStoreThatWouldBlockIsKeptInMemoryForTheRunWithOneWarning)
{
    const struct {
        const char *what;
        const char *blocking; // after the store's file name
        std::function<void(const QString &file)> make;
        const char *remedy;
    } rows[] = {
        {"a FIFO at the lock", ".write-lock",
         [](const QString &file) { ASSERT_EQ(::mkfifo(QFile::encodeName(file + ".write-lock").constData(), 0600), 0); },
         "remove it"},
        {"a folder at the lock", ".write-lock",
         [](const QString &file) { ASSERT_TRUE(QDir().mkdir(file + ".write-lock")); }, "remove it"},
        {"a link at the lock to a FIFO", ".write-lock",
         [](const QString &file) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(file + ".fifo").constData(), 0600), 0);
             ASSERT_TRUE(QFile::link(file + ".fifo", file + ".write-lock"));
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
            QDir(file + ".write-lock").removeRecursively();
            for (const QString &left : {file, file + ".write-lock", file + ".fifo"})
                QFile::remove(left);
        }

        // Held by a live process for longer than the open waits: named with its process.
        SCOPED_TRACE(std::string(store.what) + ": the lock held by a live process");
        const QString file = store.path();
        makeFolderOf(file);
        writeFileOf(file);
        FILE *holder = ::popen(
            (std::string(CORE_RUNTIME_HELPER) + " hold '" + (file + ".write-lock").toStdString() + "'").c_str(), "w");
        ASSERT_NE(holder, nullptr);
        ASSERT_TRUE(waitForLockOwner(file + ".write-lock"));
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
        EXPECT_NE(warnings.find((file + ".write-lock").toStdString() + " is held by process "), std::string::npos)
            << warnings;
        EXPECT_NE(warnings.find("(core-runtime-helper)"), std::string::npos) << warnings;
        EXPECT_FALSE(readFileOf(file).contains("k="));
        QFile::remove(file);
        QFile::remove(file + ".write-lock");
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
            // At the lowest priority: it opens the store between the writers' turns all the same,
            // and on a busy machine it no longer takes a whole core from them.
            (void)::nice(19);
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

// How a lock file is judged before its holder is named (read whole, a file without an owner is
// no holder's).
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
        // Read on a thread of its own, so that an open that waits for a writer (a FIFO) fails the
        // row instead of hanging the suite; what it read is counted, not timed.
        Kind state;
        long long bytesRead = -1;
        std::promise<void> done;
        std::thread reader([&] {
            const long long before = tolvane::test::bytesReadByThisThread();
            state = velk::platform::readLockFile(name);
            bytesRead = tolvane::test::bytesReadByThisThread() - before;
            done.set_value();
        });
        const bool returned =
            done.get_future().wait_for(std::chrono::milliseconds(tolvane::test::PatientMs)) == std::future_status::ready;
        if (!returned)
            ::close(::open(name.constData(), O_WRONLY | O_NONBLOCK)); // a writer frees the blocked open
        reader.join();
        EXPECT_TRUE(returned) << "the read waited for a writer";
        // A lock is 4 KiB at most; the rest is the count's own text.
        EXPECT_GE(bytesRead, 0);
        EXPECT_LE(bytesRead, 4096 + 1024);
        EXPECT_EQ(state.kind, row.kind);
        EXPECT_EQ(state.pid, row.pid);
        EXPECT_EQ(state.program.toStdString(), row.program);
    }
    QFile::remove(lock);
    QFile::remove(lock + "-target");
}

// A store too large to be ours: the open never reads it, and keeps the store in memory with one
// warning.
TEST_F(PlatformSettings, AStoreTooLargeIsNeverRead)
{
    for (const Store &store : stores) {
        SCOPED_TRACE(store.what);
        const QString file = store.path();
        makeFolderOf(file);
        writeFileOf(file);
        ASSERT_EQ(::truncate(QFile::encodeName(file).constData(), 3LL << 29), 0);
        std::string warnings;
        const bool used = runInChild(
            [&] {
                const long long before = tolvane::test::bytesReadByThisThread();
                const std::unique_ptr<velk::platform::SettingsStore> settings = store.open();
                const bool empty = settings->allKeys().isEmpty();
                settings->setValue(QStringLiteral("k"), 7);
                settings->sync();
                // Counted, not timed: whatever else the open reads stays under a store's 16 MiB.
                const long long read = tolvane::test::bytesReadByThisThread() - before;
                if (before < 0 || read >= 16LL * 1024 * 1024) {
                    toPipe(QStringLiteral("the store's open read %1 bytes").arg(read));
                    return false;
                }
                return settings->status() == QSettings::AccessError && empty;
            },
            tolvane::test::PatientMs, &warnings);
        EXPECT_TRUE(used) << warnings;
        EXPECT_EQ(linesIn(warnings), 1u) << warnings;
        EXPECT_NE(warnings.find(file.toStdString() + " is not saved in this run: "), std::string::npos) << warnings;
        EXPECT_NE(warnings.find(" is larger than 16 MiB"), std::string::npos) << warnings;
        QFile::remove(file);
    }
}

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
        const QByteArray lock = QFile::encodeName(file + ".write-lock");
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
// lock waited for ever there. The write ends within its bound, the store is kept in memory with
// the warning, and a write a minute later, once the lock is free, saves what both set.
TEST_F(PlatformSettings, ALockTakenAfterTheOpenHoldsNoWritePastItsBound)
{
    for (const Store &store : stores) {
        SCOPED_TRACE(store.what);
        const QString file = store.path();
        makeFolderOf(file);
        writeFileOf(file);
        std::string warnings;
        EXPECT_TRUE(runInChild(
            [&] {
                testNow = std::chrono::steady_clock::now();
                velk::platform::setSettingsClock(testClock);
                const std::unique_ptr<velk::platform::SettingsStore> settings = store.open();
                FILE *holder = startHolder(file + ".write-lock", true);
                if (!holder)
                    return false;
                settings->setValue(QStringLiteral("k"), 7);
                // The wait as the settings' clock counts it: its bound of 3 s, and the few readings
                // around the polls that end it.
                const auto writing = testNow;
                settings->sync();
                const auto waited = testNow - writing;
                bool ok = settings->status() == QSettings::AccessError && waited >= std::chrono::seconds(3) &&
                          waited <= std::chrono::seconds(3) + 5 * testClockStep &&
                          settings->value(QStringLiteral("k")).toInt() == 7;
                if (!ok)
                    toPipe(QStringLiteral("the write waited %1 ms by the settings' clock")
                               .arg(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
                ::pclose(holder);
                settings->setValue(QStringLiteral("k2"), 8);
                testNow += std::chrono::seconds(61);
                settings->sync();
                return ok && settings->status() == QSettings::NoError;
            },
            25000, &warnings))
            << "the write waited past its bound, or the store was not saved again\n"
            << warnings;
        EXPECT_EQ(linesIn(warnings), 2u) << warnings;
        EXPECT_NE(warnings.find("Settings store " + file.toStdString() + " is not saved in this run: " +
                                file.toStdString() + ".write-lock is held by process "),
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
// from its first write because another process held the lock: a write a minute later, once the
// lock is free, saves it again with every key the run set or removed before, inside the program's
// group.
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
                FILE *holder = startHolder(file + ".write-lock", false);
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
