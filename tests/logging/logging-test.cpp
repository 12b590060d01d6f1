// The logger's folder and files in a home folder of the test's own, their modes read back with
// stat(): readable by their owner alone, whatever the umask, and tightened when found looser.

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>
#include <sys/stat.h>

#include "test-support.h"
#include "velk-logging.h"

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

} // namespace
