// A settings write lands whole or says why, and leaves nothing behind: each store of ours is
// written under faults (no space, a read-only folder, a missing temporary folder, its lock held
// past the bound, the writer killed at each step, a dangling link, a link through a linked folder,
// a store the user cannot read or that is not a settings file, two writers at once), then
// started again. The file holds the old or the new settings whole, mode 0600; a failed write is
// named in a warning; nothing is left beside the store or in the temporary folder.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include "settings-test-support.h"
#include "velk-platform-settings.h"

namespace {

using velk::platform::SettingsStore;

struct Store {
    const char *what;
    QString (*path)();
    std::unique_ptr<SettingsStore> (*open)();
    const char *helperName; // as core-runtime-helper's store-set names it
};

const Store stores[] = {
    {"service", velk::platform::serviceSettingsPath, velk::platform::openServiceSettings, "service"},
    {"manager", velk::platform::managerDefaultSettingsPath, velk::platform::openManagerDefaultSettings, "manager"},
    {"manager application", velk::platform::managerApplicationSettingsPath,
     velk::platform::openManagerApplicationSettings, "application"},
    {"updater", velk::platform::tlsMaterialSettingsPath, velk::platform::openTlsMaterialSettings, "tls"},
};

const QByteArray oldContent = "[General]\nsaved=1\n";
const QByteArray unrelatedContent = "[General]\nunrelated=1\n";
// Cut short in a group's name.
const QByteArray corruptContent = "[General]\nsaved=1\n[listen";
// A user other than root, who reads only what is theirs or open to all.
constexpr uid_t otherUser = 65534;

// What the use reports to the test, among the warnings.
bool failed(const std::string &what)
{
    toPipe(QStringLiteral("FAILED: ") + QString::fromStdString(what));
    return false;
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

unsigned modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A program's run: a store of ours opened, a key set and written, the program ended; its
// warnings go to the test.
bool program(const Store &store, const std::function<bool(SettingsStore &)> &use)
{
    int argc = 1;
    char name[] = "settings-writer";
    char *argv[] = {name, nullptr};
    auto *application = new QCoreApplication(argc, argv);
    bool ok;
    {
        const std::unique_ptr<SettingsStore> settings = store.open();
        ok = use(*settings);
    }
    delete application;
    return ok;
}

bool setKey(SettingsStore &settings)
{
    settings.setValue(QStringLiteral("k"), 7);
    settings.sync();
    return true;
}

struct Row {
    const char *what;
    // Before the writer runs, in the row's own mount namespace; false: the row cannot be set up.
    std::function<bool(const QString &file)> before;
    // The writer's run, in a process of its own: whether it ended as expected.
    std::function<bool(const Store &store)> writer;
    bool written;                        // the new settings are in the file afterwards
    std::vector<const char *> warnings;  // in the writer's warnings, in this order; none: no warning
    std::function<void(const QString &file)> after = [](const QString &) {};
    const char *linked = nullptr;        // the store is a link to this file (in the configuration folder)
    bool killed = false;                 // the writer is killed, through the test seam
};

const char *const notSaved = " is not saved in this run: ";
const char *const kept = "its settings are kept in memory and the file is left as it was";
const char *const lostAtEnd = " is not saved at the program's end: ";

bool writeOnce(const Store &store)
{
    return program(store, [](SettingsStore &settings) {
        setKey(settings);
        return settings.status() == QSettings::NoError;
    });
}

bool writeFailing(const Store &store)
{
    return program(store, [](SettingsStore &settings) {
        setKey(settings);
        return settings.status() == QSettings::AccessError && settings.value(QStringLiteral("k")).toInt() == 7;
    });
}

bool killedWhileWriting(const Store &store, const char *step)
{
    qputenv("TOLVANE_TEST_SETTINGS_KILL", step);
    writeOnce(store);
    return failed(std::string("the writer was not killed after the step: ") + step);
}

bool mountSmall(const QString &folder)
{
    const QByteArray name = QFile::encodeName(folder);
    return ::mount("tolvane-test", name.constData(), "tmpfs", 0, "size=3m,mode=0700") == 0;
}

// Fills the file system of the folder to its last byte.
void fill(const QString &folder)
{
    QFile filler(QDir(folder).filePath(QStringLiteral("filler")));
    if (!filler.open(QIODevice::WriteOnly))
        return;
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.write("x");
    filler.flush();
}

// Runs one row for one store in a child in a mount namespace of its own (nothing it mounts
// outlives it), then checks the file and what is left after the next start.
bool runRow(const Row &row, const Store &store, const QString &base)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("no private mount namespace");
    const QString config = QDir(base).filePath(QStringLiteral("config"));
    const QString temporary = QDir(base).filePath(QStringLiteral("tmp"));
    QDir().mkpath(temporary);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    qputenv("TMPDIR", QFile::encodeName(temporary));
    const QString file = store.path();
    const QString folder = QFileInfo(file).absolutePath();
    const QString target = row.linked ? QDir::cleanPath(QDir(config).filePath(QLatin1String(row.linked))) : file;
    QDir().mkpath(folder);
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (!row.before(file))
        return failed("the row could not be set up");
    const QByteArray original = readFileOf(target);

    std::string warnings;
    const bool ended = runInChild([&] { return row.writer(store); }, 30000, &warnings);
    qunsetenv("TOLVANE_TEST_SETTINGS_KILL");
    bool ok = true;
    if (!ended && !row.killed)
        ok = failed("the writer did not end as expected: " + warnings);
    if (warnings.find("FAILED: ") != std::string::npos)
        ok = failed(warnings);
    std::size_t at = 0;
    for (const char *expected : row.warnings) {
        at = warnings.find(expected, at);
        if (at == std::string::npos)
            return failed(std::string("no warning with \"") + expected + "\" in:\n" + warnings);
    }
    if (row.warnings.empty() && !warnings.empty())
        ok = failed("a warning where none belongs:\n" + warnings);
    if (!row.warnings.empty() && warnings.find("Settings store " + file.toStdString()) == std::string::npos)
        ok = failed("the warning does not name the store:\n" + warnings);

    const QByteArray content = readFileOf(target);
    QSettings read(target, QSettings::NativeFormat);
    if (row.written ? read.value(QStringLiteral("k")).toInt() != 7 || read.value(QStringLiteral("saved")).toInt() != 1
                    : content != original)
        ok = failed("the file holds neither the settings expected nor whole:\n" + content.toStdString());
    if (modeOf(target) != 0600)
        ok = failed("the file's mode is not 0600");
    if (row.linked && !QFileInfo(file).isSymLink())
        ok = failed("the user's link is not kept");

    // The next start, once nothing is in the way.
    row.after(file);
    QFile::remove(QDir(folder).filePath(QStringLiteral("filler")));
    warnings.clear();
    if (!runInChild([&] { return program(store, [](SettingsStore &settings) {
                              settings.setValue(QStringLiteral("n"), 1);
                              settings.sync();
                              return settings.status() == QSettings::NoError;
                          }); },
                    30000, &warnings))
        ok = failed("the next start did not write the store: " + warnings);
    if (QSettings(target, QSettings::NativeFormat).value(QStringLiteral("n")).toInt() != 1 || modeOf(target) != 0600)
        ok = failed("the next start's key is not in a private file");
    const QStringList beside = entriesOf(folder);
    const QStringList expected = {QFileInfo(file).fileName()};
    if (beside != expected)
        ok = failed("left beside the store: " + beside.join(QLatin1Char(' ')).toStdString());
    if (row.linked && entriesOf(QFileInfo(target).absolutePath()) != QStringList{QFileInfo(target).fileName()})
        ok = failed("left beside the link's file: " + entriesOf(QFileInfo(target).absolutePath()).join(QLatin1Char(' ')).toStdString());
    if (!entriesOf(temporary).isEmpty())
        ok = failed("left in the temporary folder: " + entriesOf(temporary).join(QLatin1Char(' ')).toStdString());
    return ok;
}

bool writeOld(const QString &file)
{
    writeBytes(file, oldContent);
    return ::chmod(QFile::encodeName(file).constData(), 0600) == 0;
}

std::vector<Row> faultRows()
{
    std::vector<Row> rows = {
        {"no space", [](const QString &file) {
             const QString folder = QFileInfo(file).absolutePath();
             if (!mountSmall(folder) || !writeOld(file))
                 return false;
             fill(folder);
             return true;
         },
         writeFailing, false,
         {notSaved, "No space left on device", kept, "free space or make the folder writable", lostAtEnd,
          "these settings are lost: k"}},
        {"a read-only folder", [](const QString &file) {
             const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
             return writeOld(file) && ::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) == 0 &&
                    ::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
         },
         writeFailing, false,
         {notSaved, "Read-only file system", kept, "free space or make the folder writable", lostAtEnd,
          "these settings are lost: k"},
         [](const QString &file) { ::umount(QFile::encodeName(QFileInfo(file).absolutePath()).constData()); }},
        {"a missing temporary folder", [](const QString &file) {
             qputenv("TMPDIR", qgetenv("TMPDIR") + "/missing");
             return writeOld(file);
         },
         writeOnce, true, {},
         [](const QString &) { qputenv("TMPDIR", qgetenv("TMPDIR").replace("/missing", "")); }},
        {"a read-only temporary folder", [](const QString &file) {
             const QByteArray temporary = qgetenv("TMPDIR");
             return writeOld(file) &&
                    ::mount(temporary.constData(), temporary.constData(), nullptr, MS_BIND, nullptr) == 0 &&
                    ::mount(nullptr, temporary.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
         },
         writeOnce, true, {}, [](const QString &) { ::umount(qgetenv("TMPDIR").constData()); }},
        // Kept in memory from the open, as the lock was held; the lock freed, a key set half a
        // minute later, and the program ends: its end writes both.
        {"our lock held past the bound, then freed before the end", writeOld,
         [](const Store &store) {
             testNow = std::chrono::steady_clock::now();
             velk::platform::setSettingsClock(testClock);
             const QString lock = store.path() + QStringLiteral(".write-lock");
             FILE *holder = ::popen((std::string(CORE_RUNTIME_HELPER) + " hold '" + lock.toStdString() + "'").c_str(), "w");
             if (!holder || !waitForLockOwner(lock))
                 return failed("no holder");
             return program(store, [&](SettingsStore &settings) {
                 setKey(settings);
                 const bool keptInMemory = settings.status() == QSettings::AccessError;
                 ::pclose(holder);
                 testNow += std::chrono::seconds(30);
                 settings.setValue(QStringLiteral("k2"), 8);
                 settings.sync();
                 return keptInMemory && settings.status() == QSettings::AccessError;
             });
         },
         true, {notSaved, ".write-lock is held by process ", "(core-runtime-helper)", kept, " is saved again"}},
        {"a dangling link as the store", [](const QString &file) {
             return QFile::link(QFileInfo(file).absoluteDir().relativeFilePath(
                                    QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath(QStringLiteral("elsewhere/real.conf"))),
                                file);
         },
         [](const Store &store) {
             ::umask(022);
             return program(store, [](SettingsStore &settings) {
                 settings.setValue(QStringLiteral("saved"), 1);
                 setKey(settings);
                 return settings.status() == QSettings::NoError;
             });
         },
         true, {}, [](const QString &) {}, "elsewhere/real.conf"},
        // The store's folder is the user's link to a folder elsewhere (as dotfile managers make
        // them), and the store a link holding "..": it leads out of the folder linked to, where
        // the kernel finds it, never to the file its text names beside the link.
        {"a link holding \"..\" in a linked folder", [](const QString &file) {
             const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
             const QString folder = QFileInfo(file).absolutePath();
             const QString real = QDir(config).filePath(QStringLiteral("../data/") + QFileInfo(folder).fileName());
             return QDir().mkpath(QFileInfo(real).absolutePath()) && QDir().rename(folder, real) &&
                    QFile::link(real, folder) && writeOld(QDir(config).filePath(QStringLiteral("../data/elsewhere/real.conf"))) &&
                    QFile::link(QStringLiteral("../elsewhere/real.conf"), file) && QDir().mkpath(config + QStringLiteral("/elsewhere")) &&
                    (writeBytes(config + QStringLiteral("/elsewhere/real.conf"), unrelatedContent), true);
         },
         [](const Store &store) {
             const bool written = writeOnce(store);
             const QString unrelated = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/elsewhere/real.conf");
             if (readFileOf(unrelated) != unrelatedContent)
                 return failed("the file the link's text names beside the link was written");
             return written;
         },
         true, {}, [](const QString &) {}, "../data/elsewhere/real.conf"},
        // The writer runs as a user who cannot read the store (root reads any file), in a folder of
        // theirs where it could replace it.
        {"a store the user cannot read", [](const QString &file) {
             const QString folder = QFileInfo(file).absolutePath();
             const QByteArray base = QFile::encodeName(QDir::cleanPath(qEnvironmentVariable("XDG_CONFIG_HOME") + "/.."));
             return writeOld(file) && ::chmod(base.constData(), 0755) == 0 &&
                    ::chown(QFile::encodeName(folder).constData(), otherUser, otherUser) == 0;
         },
         [](const Store &store) {
             const std::string command = "setpriv --reuid=" + std::to_string(otherUser) + " --regid=" +
                                         std::to_string(otherUser) + " --clear-groups " + CORE_RUNTIME_HELPER +
                                         " store-set " + store.helperName + " k 7 2>&1";
             FILE *writer = ::popen(command.c_str(), "r");
             if (!writer)
                 return failed("no writer");
             char line[4096];
             while (std::fgets(line, sizeof line, writer))
                 toPipe(QString::fromLocal8Bit(line).trimmed());
             const int status = ::pclose(writer);
             // 1: written, but not without an error.
             return WIFEXITED(status) && WEXITSTATUS(status) == 1;
         },
         false, {notSaved, "reading ", ": Permission denied", kept, "make it readable for the user, or remove it"}},
        {"two writers at once", writeOld,
         [](const Store &store) {
             // Each waits for the other's turn as long as it takes: a writer paused in its turn
             // on a loaded machine is not what this row is about (the bound has a row of its own).
             velk::platform::setSettingsClock([] { return std::chrono::steady_clock::time_point{}; });
             const auto writeMany = [&](const char *prefix) {
                 return program(store, [prefix](SettingsStore &settings) {
                     bool ok = true;
                     for (int n = 0; n < 20; ++n) {
                         settings.setValue(QLatin1String(prefix) + QString::number(n), n);
                         settings.sync();
                         ok = ok && settings.status() == QSettings::NoError;
                     }
                     return ok;
                 });
             };
             const pid_t other = ::fork();
             if (other == 0)
                 ::_exit(writeMany("a") ? 0 : 1);
             bool ok = writeMany("b") && writeOnce(store);
             int status = -1;
             ::waitpid(other, &status, 0);
             QSettings file(store.path(), QSettings::NativeFormat);
             for (int n = 0; n < 20; ++n) {
                 ok = ok && file.value(QStringLiteral("a%1").arg(n)).toInt() == n &&
                      file.value(QStringLiteral("b%1").arg(n)).toInt() == n;
             }
             return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? true : failed("a writer's key is lost");
         },
         true, {}},
    };
    // Files at the store's name that are not a store's text, left byte for byte.
    const struct {
        const char *what;
        QByteArray bytes;
    } others[] = {{"a store cut short in a group's name", corruptContent},
                  {"a line of prose at the store", "This is a line of prose, not settings.\n"},
                  {"bytes of no text at the store", QByteArray("garbage\0\xff[[[", 12)},
                  {"a binary at the store", QByteArray("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0saved=1\n", 24)},
                  {"a value's quote left open", "[General]\nsaved=1\nkey=\"unterminated\n"},
                  {"a byte that is not UTF-8", "[General]\nsaved=1\nname=\xff\n"}};
    for (const auto &[what, bytes] : others) {
        rows.push_back({what,
                        [bytes = bytes](const QString &file) {
                            writeBytes(file, bytes);
                            return ::chmod(QFile::encodeName(file).constData(), 0600) == 0;
                        },
                        writeFailing, false,
                        {notSaved, " is not a settings file", kept, "correct or remove it", lostAtEnd,
                         "these settings are lost: k"},
                        [](const QString &file) { writeOld(file); }});
    }
    // A store edited by hand is read as the toolkit reads it: spaces around '=', CRLF line ends,
    // comments, a line going on with the next.
    rows.push_back({"a store edited by hand",
                    [](const QString &file) {
                        writeBytes(file, "\xEF\xBB\xBF; edited by hand\r\n[General]\r\n# the old key\r\nsaved = 1\r\n\r\n"
                                         "  other = \"a, b\" \r\nlong=first \\\r\n  second\r\n");
                        return ::chmod(QFile::encodeName(file).constData(), 0600) == 0;
                    },
                    writeOnce, true, {}});
    const struct {
        const char *what;
        const char *step;
    } steps[] = {{"killed once its temporary file is made", "made"},
                 {"killed once it is written", "written"},
                 {"killed once it is synced", "synced"},
                 {"killed once it is renamed over the store", "renamed"}};
    for (const auto &[what, step] : steps) {
        rows.push_back({what, writeOld, [step = step](const Store &store) { return killedWhileWriting(store, step); },
                        std::string(step) == "renamed", {}});
        rows.back().killed = true;
    }
    return rows;
}

} // namespace

// Each fault against each store of ours.
TEST(SettingsWrite, AWriteLandsWholeOrIsNamedAndLeavesNothingBehind)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private mount namespace needs root";
    const std::vector<Row> rows = faultRows();
    for (const Store &store : stores) {
        for (const Row &row : rows) {
#ifndef TOLVANE_TEST_SEAMS
            if (row.killed)
                continue;
#endif
            SCOPED_TRACE(std::string(store.what) + ": " + row.what);
            QTemporaryDir base;
            ASSERT_TRUE(base.isValid());
            std::string report;
            EXPECT_TRUE(runInChild([&] { return runRow(row, store, base.path()); }, 90000, &report)) << report;
        }
    }
}

// With a relative home, the store's path is resolved once against the folder the program started
// in; its values in memory are named below the null device, where nothing can be made, even by
// root (the name joined without a separator named a path under /dev).
TEST(SettingsWrite, ARelativeHomeRunAsRootLeavesNothingUnderDev)
{
    QTemporaryDir started;
    ASSERT_TRUE(started.isValid());
    const QStringList before = entriesOf(QStringLiteral("/dev"));
    for (const char *which : {"service", "manager", "application", "tls"}) {
        SCOPED_TRACE(which);
        const std::string command = "cd '" + started.path().toStdString() +
                                    "' && env -u XDG_CONFIG_HOME HOME=home " + CORE_RUNTIME_HELPER + " store-set " + which +
                                    " k 7";
        FILE *run = ::popen(command.c_str(), "r");
        ASSERT_NE(run, nullptr);
        char line[4096] = {};
        const bool named = std::fgets(line, sizeof line, run) != nullptr;
        EXPECT_EQ(::pclose(run), 0);
        ASSERT_TRUE(named);
        const QString path = QString::fromLocal8Bit(line).trimmed();
        EXPECT_TRUE(path.startsWith(started.path() + QStringLiteral("/home/.config/"))) << path.toStdString();
        EXPECT_EQ(QSettings(path, QSettings::NativeFormat).value(QStringLiteral("k")).toInt(), 7);
    }
    for (const QString &entry : entriesOf(QStringLiteral("/dev"))) {
        if (!before.contains(entry)) {
            EXPECT_FALSE(entry.startsWith(QStringLiteral("null"))) << entry.toStdString();
        }
    }
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/dev/nullhome")));
}
