// The programs' data and configuration folders follow the XDG base-directory rule: an absolute
// $XDG_DATA_HOME / $XDG_CONFIG_HOME is used as given, a relative one is invalid and ignored
// (the folder under the home is used), as an unset one is.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

#include "velk-platform-settings.h"
#include "velk-platform.h"

namespace {

// Sets the variables for one case and puts the process's own back afterwards.
class VariablesSet {
public:
    VariablesSet(const std::vector<std::pair<const char *, const char *>> &values)
    {
        for (const auto &[name, value] : values) {
            saved_.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
            if (value)
                qputenv(name, value);
            else
                qunsetenv(name);
        }
    }
    ~VariablesSet()
    {
        for (const Saved &variable : saved_) {
            if (variable.set)
                qputenv(variable.name, variable.value);
            else
                qunsetenv(variable.name);
        }
    }
    VariablesSet(const VariablesSet &) = delete;
    VariablesSet &operator=(const VariablesSet &) = delete;

private:
    struct Saved {
        const char *name;
        bool set;
        QByteArray value;
    };
    std::vector<Saved> saved_;
};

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

// A settings store's writer ended between making "<file>.lock", or the "<file>.lock.rmlock" it
// takes to remove a stale one (and that one's own), and writing its owner into it leaves the file
// empty, and the next
// writer waits 30 s for it as for a live owner's (service starts that met one logged "Started
// Successfully" 32 s after listening). The programs' stores take such a file away when they are
// opened; a lock file someone holds, or that names an owner, stays.
TEST(PlatformSettings, AnEmptyLockFileNobodyHoldsIsTakenAwayWhenTheStoreIsOpened)
{
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    const QByteArray configHome = config.path().toUtf8();
    const VariablesSet variables({{"XDG_CONFIG_HOME", configHome.constData()}, {"XDG_DATA_HOME", nullptr}});
    const struct {
        const char *what;
        QString (*path)();
        std::unique_ptr<QSettings> (*open)();
    } stores[] = {{"service", velk::platform::serviceSettingsPath, velk::platform::openServiceSettings},
                  {"manager", velk::platform::managerDefaultSettingsPath, velk::platform::openManagerDefaultSettings}};
    for (const auto &store : stores) {
        const QString lock = store.path() + QStringLiteral(".lock");
        ASSERT_TRUE(QDir().mkpath(QFileInfo(lock).absolutePath()));
        for (const QString &taken : {lock, lock + QStringLiteral(".rmlock"), lock + QStringLiteral(".rmlock.rmlock")}) {
            SCOPED_TRACE(std::string(store.what) + " " + taken.toStdString());
            const QByteArray name = QFile::encodeName(taken);

            // Empty and held by nobody: taken away before the store writes.
            QFile(taken).open(QIODevice::WriteOnly);
            {
                const std::unique_ptr<QSettings> settings = store.open();
                EXPECT_FALSE(QFile::exists(taken));
                settings->setValue(QStringLiteral("k"), 1);
                settings->sync();
                EXPECT_EQ(settings->status(), QSettings::NoError);
            }

            // Empty but held (a writer between making and writing it): left.
            QFile(taken).open(QIODevice::WriteOnly);
            const int held = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
            store.open();
            EXPECT_TRUE(QFile::exists(taken));
            ::close(held);

            // Naming an owner: left to the store's own staleness rule.
            {
                QFile file(taken);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write("4242\nsomeone\nelsewhere\n");
            }
            store.open();
            EXPECT_TRUE(QFile::exists(taken));
            QFile::remove(taken);
        }

        // What writers ended one after another while taking stale locks away leave: the lock of a
        // writer that has ended, written by the toolkit's own lock, as many ".rmlock" levels of
        // ended writers, and an empty ".rmlock" of the last. The lock is free at once.
        for (int endedLevels = 1; endedLevels <= 2; ++endedLevels) {
            SCOPED_TRACE(std::string(store.what) + " ended writers' lock levels: " + std::to_string(endedLevels));
            QString level = lock;
            for (int ended = 0; ended < endedLevels; ++ended, level += QStringLiteral(".rmlock")) {
                const pid_t writer = ::fork();
                ASSERT_GE(writer, 0);
                if (writer == 0) {
                    QLockFile taken(level);
                    ::_exit(taken.lock() ? 0 : 1);
                }
                int status = -1;
                ASSERT_EQ(::waitpid(writer, &status, 0), writer);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                ASSERT_GT(QFileInfo(level).size(), 0);
            }
            QFile(level).open(QIODevice::WriteOnly);
            store.open();
            QLockFile next(lock);
            EXPECT_TRUE(next.tryLock(5000)) << "the toolkit waits for the empty file to be 30 s old";
            next.unlock();
            for (QString left = lock; !left.endsWith(QStringLiteral(".rmlock.rmlock.rmlock")); left += QStringLiteral(".rmlock"))
                QFile::remove(left);
        }
    }
}
