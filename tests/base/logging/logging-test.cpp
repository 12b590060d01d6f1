// The logger's folder and files in a home folder of the test's own, their modes read back with
// stat(): readable by their owner alone, whatever the umask, and tightened when found looser;
// anything at the log's path that is not a regular file of the user's, and the target of a
// folder that is a link, left exactly as they were.

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test-support.h"
#include "velk-logging.h"
#include "velk-platform-clock.h"

namespace {

using tolvane::test::TempDir;

// The permission bits in octal, as ls and chmod show them.
std::string modeOf(const std::string &path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "missing";
    return QString::number(info.st_mode & 07777, 8).toStdString();
}

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldHome = qgetenv("HOME");
        qputenv("HOME", QByteArray::fromStdString(home.path()));
        oldUmask = ::umask(022);
    }
    void TearDown() override
    {
        ::umask(oldUmask);
        qputenv("HOME", oldHome);
        // Back to this test process's own log.
        const QByteArray folder = qgetenv("TOLVANE_TEST_LOG_DIR");
        const std::string dir = folder.isEmpty() ? QDir::tempPath().toStdString() : folder.toStdString();
        velk::logging::configureWithPath(dir + "/tolvane-test-" + program_invocation_short_name + ".log");
    }
    std::string folder() const { return home.file("Library/Logs/Tolvane"); }

    TempDir home;
    QByteArray oldHome;
    mode_t oldUmask = 0;
};

TEST_F(LogFiles, AreMadeForTheirOwnerAloneWhateverTheUmask)
{
    for (const mode_t mask : {mode_t(022), mode_t(0), mode_t(077)}) {
        SCOPED_TRACE(mask);
        // A home of its own each time: the logger keeps a file it has open.
        const std::string user = home.file("user" + std::to_string(mask));
        QDir().mkpath(QString::fromStdString(user));
        qputenv("HOME", QByteArray::fromStdString(user));
        ::umask(mask);
        const std::string path = velk::logging::configure("tolvane-management.log");
        EXPECT_EQ(path, user + "/Library/Logs/Tolvane/tolvane-management.log");
        LOG(INFO) << "a card holder's name";
        EXPECT_EQ(modeOf(user + "/Library/Logs/Tolvane"), "700");
        EXPECT_EQ(modeOf(path), "600");
        EXPECT_TRUE(tolvane::test::readFile(path).contains("a card holder's name"));
    }
}

TEST_F(LogFiles, LooserOnesFoundAtStartAreTightenedAndKept)
{
    QDir().mkpath(QString::fromStdString(folder()));
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
    const std::string path = folder() + "/tolvane-service.log";
    tolvane::test::writeFile(path, "an older record\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    velk::logging::configure("tolvane-service.log");
    LOG(INFO) << "a page's address";
    EXPECT_EQ(modeOf(folder()), "700");
    EXPECT_EQ(modeOf(path), "600");
    const QByteArray text = tolvane::test::readFile(path);
    EXPECT_TRUE(text.startsWith("an older record\n")) << "appended to, never truncated";
    EXPECT_TRUE(text.contains("a page's address"));
}

TEST_F(LogFiles, AnExplicitPathGetsTheSameModes)
{
    // A file found looser is tightened, the caller's own folder left as it is; a missing folder made.
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    const std::string existing = home.file("existing.log");
    tolvane::test::writeFile(existing, "");
    ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
    velk::logging::configureWithPath(existing);
    EXPECT_EQ(modeOf(existing), "600");
    EXPECT_EQ(modeOf(home.path()), "755");

    const std::string fresh = home.file("made/by/the/logger/host.log");
    velk::logging::configureWithPath(fresh);
    LOG(INFO) << "into a new folder";
    EXPECT_EQ(modeOf(home.file("made/by/the/logger")), "700");
    EXPECT_EQ(modeOf(fresh), "600");
}

// The lock-free record() against the logger's own LOG, line for line in one file: the same
// layout but for the clock, written in the order made, standard output untouched.
TEST_F(LogFiles, RecordsWrittenWithoutTheLoggerLookLikeItsOwn)
{
    const std::string path = home.file("both.log");
    velk::logging::configureWithPath(path);
    struct Case {
        el::Level level;
        std::string text;
    };
    const std::vector<Case> cases = {{el::Level::Info, "KX Service: Callback: cb"},
                                     {el::Level::Warning, "a warning"},
                                     {el::Level::Error, "an error with ünïcode"},
                                     {el::Level::Info, ""}};
    for (const Case &c : cases) {
        if (c.level == el::Level::Info)
            LOG(INFO) << c.text;
        else if (c.level == el::Level::Warning)
            LOG(WARNING) << c.text;
        else
            LOG(ERROR) << c.text;
        velk::logging::record(c.level, c.text);
    }
    const QStringList lines = QString::fromUtf8(tolvane::test::readFile(path)).split('\n');
    ASSERT_EQ(lines.size(), int(cases.size()) * 2 + 1);
    EXPECT_TRUE(lines.last().isEmpty());
    const QRegularExpression clock("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} ");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const QString own = lines.at(int(2 * i));
        const QString ours = lines.at(int(2 * i + 1));
        SCOPED_TRACE(own.toStdString());
        ASSERT_TRUE(clock.match(own).hasMatch());
        ASSERT_TRUE(clock.match(ours).hasMatch()) << ours.toStdString();
        EXPECT_EQ(ours.mid(24), own.mid(24));
        EXPECT_LE(own.left(23), ours.left(23)) << "written in the order made";
    }
}

// Records held for a scope, of the logger and of record() alike, reach the file at its end in the
// order they were made; released early, they are written then, and later ones at once.
TEST_F(LogFiles, HeldRecordsAreWrittenInTheirOrderAtTheScopesEndOrOnRelease)
{
    const std::string path = home.file("held.log");
    velk::logging::configureWithPath(path);
    const auto lines = [&] { return QString::fromUtf8(tolvane::test::readFile(path)).split('\n', Qt::SkipEmptyParts); };
    const auto messages = [&] {
        QStringList texts;
        for (const QString &line : lines())
            texts << line.section("] ", 1);
        return texts;
    };
    {
        const velk::logging::HeldRecords held;
        velk::logging::record(el::Level::Info, "first");
        LOG(WARNING) << "second";
        {
            const velk::logging::HeldRecords inner; // nested: the outer scope writes
            velk::logging::record(el::Level::Error, "third");
        }
        EXPECT_TRUE(lines().isEmpty());
    }
    EXPECT_EQ(messages(), (QStringList{"first", "second", "third"}));

    {
        const velk::logging::HeldRecords held;
        velk::logging::record(el::Level::Info, "fourth");
        velk::logging::releaseHeldRecords();
        EXPECT_EQ(messages().size(), 4);
        LOG(INFO) << "fifth";
        EXPECT_EQ(messages().size(), 5) << "a record after the release waited";
    }
    // Without a scope nothing is held.
    velk::logging::releaseHeldRecords();
    velk::logging::record(el::Level::Info, "sixth");
    EXPECT_EQ(messages(), (QStringList{"first", "second", "third", "fourth", "fifth", "sixth"}));
}

#ifdef TOLVANE_TEST_SEAMS
// The local time reads the machine's zone again once its period has passed, and not at each
// reading; the period runs on a clock the test holds. Expected hours as date(1) gives them:
// 1700000000 is 22:13:20 in UTC and 01:13:20 three hours east.
TEST(LocalTime, AChangedZoneIsReadWithinItsPeriodAndNotAtEachReading)
{
    const QByteArray oldZone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    const time_t moment = 1700000000;
    // Far past any reading of the real clock: the zone is due at once.
    const std::int64_t start = 4000000000000;
    const std::int64_t period = std::int64_t(velk::platform::ZONE_READ_SECONDS) * 1000;

    qputenv("TZ", "UTC0");
    velk::platform::holdZoneClock(start);
    EXPECT_EQ(velk::platform::localTimeOf(moment).tm_hour, 22);
    qputenv("TZ", "<+03>-3");
    velk::platform::holdZoneClock(start + period - 1);
    EXPECT_EQ(velk::platform::localTimeOf(moment).tm_hour, 22);
    velk::platform::holdZoneClock(start + period);
    EXPECT_EQ(velk::platform::localTimeOf(moment).tm_hour, 1);
    EXPECT_EQ(velk::platform::localTimeOf(moment).tm_min, 13);

    if (hadZone)
        qputenv("TZ", oldZone);
    else
        qunsetenv("TZ");
    velk::platform::holdZoneClock(0);
    tzset();
}
#endif

// What stands at the log's path: the logger writes nothing into it or through it, changes
// neither its content nor its mode, says so once on standard error and runs on without a file.
TEST_F(LogFiles, AnythingButARegularFileOfTheUsersIsLeftUntouched)
{
    const QByteArray known = "known content\n";
    const struct {
        const char *what;
        std::function<void(const std::string &log, const std::string &target)> plant;
        bool rootOnly;
    } cases[] = {
        {"a link to a file of the user's",
         [&](const std::string &log, const std::string &target) {
             tolvane::test::writeFile(target, known);
             ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
             ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
         },
         false},
        {"a link to nothing",
         [](const std::string &log, const std::string &target) {
             ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
         },
         false},
        {"a FIFO", [](const std::string &log, const std::string &) { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); },
         false},
        {"a folder", [](const std::string &log, const std::string &) { ASSERT_EQ(::mkdir(log.c_str(), 0755), 0); },
         false},
        {"a file of another user's",
         [&](const std::string &log, const std::string &) {
             tolvane::test::writeFile(log, known);
             ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
             ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && ::geteuid() != 0)
            continue; // only root can give a file away
        TempDir own;
        const std::string log = own.file("tolvane-service.log");
        const std::string target = own.file("target");
        c.plant(log, target);
        struct stat before {};
        ASSERT_EQ(::lstat(log.c_str(), &before), 0);
        // A reader on a FIFO, so that an open for writing would succeed and a record be read here.
        const int reader = S_ISFIFO(before.st_mode) ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK) : -1;

        testing::internal::CaptureStderr();
        velk::logging::configureWithPath(log);
        LOG(INFO) << "a record for the log";
        velk::logging::record(el::Level::Info, "another record for the log");
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_EQ(QString::fromStdString(said).count(QString::fromStdString(log)), 1) << said;
        EXPECT_EQ(QString::fromStdString(said).count('\n'), 1) << said;
        struct stat after {};
        ASSERT_EQ(::lstat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(tolvane::test::readFile(log), known);
        }
        if (S_ISLNK(before.st_mode) && QFile::exists(QString::fromStdString(target))) {
            EXPECT_EQ(tolvane::test::readFile(target), known);
            EXPECT_EQ(modeOf(target), "644");
        } else if (S_ISLNK(before.st_mode)) {
            EXPECT_EQ(modeOf(target), "missing") << "a dangling link's target is never made";
        }
        if (reader >= 0) {
            char buffer[256];
            EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "nothing written into the FIFO";
            ::close(reader);
        }
        if (S_ISDIR(before.st_mode)) {
            EXPECT_EQ(modeOf(log), "755");
        }
    }
}

// A log folder that is a link (to a folder shared on purpose, say) is used as it stands: the
// file goes into its target, whose mode stays as it was.
TEST_F(LogFiles, AFolderThatIsALinkIsUsedAndItsTargetKeepsItsMode)
{
    const std::string shared = home.file("shared-logs");
    QDir().mkpath(QString::fromStdString(shared));
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    QDir().mkpath(QString::fromStdString(home.file("Library/Logs")));
    ASSERT_EQ(::symlink(shared.c_str(), folder().c_str()), 0);

    const std::string path = velk::logging::configure("tolvane-management.log");
    LOG(INFO) << "into the linked folder";
    EXPECT_EQ(modeOf(shared), "755");
    EXPECT_TRUE(tolvane::test::readFile(shared + "/tolvane-management.log").contains("into the linked folder"));
    EXPECT_EQ(modeOf(shared + "/tolvane-management.log"), "600");
}

} // namespace
