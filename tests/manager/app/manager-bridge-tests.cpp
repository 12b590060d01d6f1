// The bridge of toolkit messages into logger "qt": levels, console tags, the two filters,
// the echo switch and the fatal path.

#include <QtGlobal>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "application-environment.h"
#include "log-record-capture.h"
#include "logger.h"

namespace {

using tolvane::test::LogRecordCapture;

// What one call wrote to each standard stream, kept apart so that a test can also check that the
// other stream stayed empty.
struct Echo {
    std::string out;
    std::string err;
};

// Runs the callable with both standard streams redirected and returns what it wrote. GoogleTest
// allows one capture per stream at a time, so calls must not be nested, and reading a capture also
// ends it.
template <typename Function>
Echo echoOf(Function raise)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    raise();
    Echo echo;
    echo.out = ::testing::internal::GetCapturedStdout();
    echo.err = ::testing::internal::GetCapturedStderr();
    return echo;
}

// Shows a record on standard error, where a death test can see it.
class RecordToStandardError : public el::LogDispatchCallback {
protected:
    // Writes one line per record, as "record qt ERROR fatal end"; the pattern of the fatal test
    // depends on this layout.
    void handle(const el::LogDispatchData *data) override
    {
        std::fprintf(stderr, "record %s %s %s\n", data->logMessage()->logger()->id().c_str(),
                     el::LevelHelper::convertToString(data->logMessage()->level()),
                     data->logMessage()->message().c_str());
    }
};

class ManagerBridge : public ::testing::Test {
protected:
    // The bridge and its echo switch outlive a test, so each test starts with the echo on,
    // whatever the one before it left.
    void SetUp() override { installQtEasyloggingBridge(true); }
};

TEST_F(ManagerBridge, EachLevelIsLoggedOnLoggerQtAndEchoedWithItsTag)
{
    struct Case {
        QtMsgType type;
        el::Level level;
        const char *echo;
        bool onStandardError;
    };
    const Case cases[] = {
        {QtDebugMsg, el::Level::Debug, "[DEBUG] debug Ğü\n", false},
        {QtInfoMsg, el::Level::Info, "[INFO ] info Ğü\n", false},
        {QtWarningMsg, el::Level::Warning, "[WARN ] warning Ğü\n", true},
        {QtCriticalMsg, el::Level::Error, "[ERROR] critical Ğü\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.echo);
        LogRecordCapture log;
        // Each tag is padded to seven characters and followed by a space, so the text starts at
        // byte 8; the 9 bytes taken off are that prefix and the newline. "[INFO ] info Ğü\n" has
        // 18 bytes in UTF-8 and leaves the 9 of "info Ğü".
        const std::string text = std::string(c.echo).substr(8, std::string(c.echo).size() - 9);
        const Echo echo = echoOf([&] { logQtToEasylogging(c.type, QMessageLogContext(), QString::fromStdString(text)); });
        const auto records = log.records();
        // Stops here unless there is exactly one record, since the lines below index the first.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].logger, "qt");
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].message, text);
        EXPECT_EQ(c.onStandardError ? echo.err : echo.out, c.echo);
        EXPECT_EQ(c.onStandardError ? echo.out : echo.err, "");
    }
}

TEST_F(ManagerBridge, TheToolkitsOwnMessageFunctionsGoThroughTheBridge)
{
    LogRecordCapture log;
    const Echo echo = echoOf([] { qInfo("through %s", "qInfo"); });
    EXPECT_TRUE(log.has(el::Level::Info, "through qInfo")) << log.dump();
    EXPECT_EQ(echo.out, "[INFO ] through qInfo\n");
}

TEST_F(ManagerBridge, TwoKindsOfToolkitNoiseAreDroppedAsWarningsOnly)
{
    struct Case {
        QtMsgType type;
        const char *text;
        bool logged;
    };
    // The slot-name noise counts only at the start of the text, while the property noise is found
    // after the class name and in either letter case. Both are dropped as warning or critical and
    // kept as debug or info; another property, such as "margin", is kept too.
    const Case cases[] = {
        {QtWarningMsg, "QMetaObject::connectSlotsByName: No matching signal for on_x_clicked()", false},
        {QtCriticalMsg, "QMetaObject::connectSlotsByName: No matching signal for on_x_clicked()", false},
        {QtDebugMsg, "QMetaObject::connectSlotsByName: No matching signal for on_x_clicked()", true},
        {QtWarningMsg, "Note: qmetaobject::connectSlotsByName: in the middle", true},
        {QtWarningMsg, "QLabel DOES NOT HAVE A PROPERTY NAMED \"LINEHEIGHT\"", false},
        {QtCriticalMsg, "QLabel does not have a property named \"lineheight\"", false},
        {QtWarningMsg, "QLabel does not have a property named \"margin\"", true},
        {QtInfoMsg, "QLabel does not have a property named \"lineHeight\"", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        LogRecordCapture log;
        const Echo echo = echoOf([&] { logQtToEasylogging(c.type, QMessageLogContext(), QString::fromUtf8(c.text)); });
        EXPECT_EQ(log.count(c.text), c.logged ? 1 : 0);
        // A dropped message must leave both streams empty, and a logged one must reach at least
        // one of them.
        EXPECT_EQ(echo.out.empty() && echo.err.empty(), !c.logged);
    }
}

TEST_F(ManagerBridge, ASecondInstallationOnlySwitchesTheEcho)
{
    installQtEasyloggingBridge(false);
    LogRecordCapture log;
    const Echo quiet = echoOf([] { logQtToEasylogging(QtCriticalMsg, QMessageLogContext(), QStringLiteral("quiet")); });
    EXPECT_EQ(log.count("quiet"), 1);
    EXPECT_EQ(quiet.out + quiet.err, "");
    installQtEasyloggingBridge(true);
    const Echo loud = echoOf([] { logQtToEasylogging(QtCriticalMsg, QMessageLogContext(), QStringLiteral("loud")); });
    EXPECT_EQ(loud.err, "[ERROR] loud\n");
}

TEST_F(ManagerBridge, MessagesOfSeveralThreadsAreEachLoggedWhole)
{
    installQtEasyloggingBridge(false);
    LogRecordCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing its variable
        // while the thread runs.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                qWarning("thread %d message %d %s", t, i, std::string(200, char('a' + t)).c_str());
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    installQtEasyloggingBridge(true);

    int whole = 0;
    for (const auto &record : log.records()) {
        int t = -1, i = -1;
        // The width 255 leaves room for the closing NUL. A tail of 200 letters fits, and a longer,
        // run-together one still fails the comparison.
        char tail[256] = {};
        // The letter must belong to the thread number in the same record, as "c" does to thread 2,
        // so a mixture of two messages is not counted.
        if (record.logger == "qt" && std::sscanf(record.message.c_str(), "thread %d message %d %255s", &t, &i, tail) == 3
            && std::string(tail) == std::string(200, char('a' + t)))
            ++whole;
    }
    // Four threads with 200 messages each.
    EXPECT_EQ(whole, 800);
}

TEST_F(ManagerBridge, AFatalMessageIsLoggedAsAnErrorEchoedAndAborts)
{
    // This style runs the test anew in a fresh process instead of continuing in a forked copy,
    // which matters once threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process, so the extra callback never reaches the other
    // tests. The pattern is matched against the child's standard error and requires the record, at
    // error level, directly before the echo.
    EXPECT_DEATH(
        {
            installQtEasyloggingBridge(true);
            el::Helpers::installLogDispatchCallback<RecordToStandardError>("record-to-stderr");
            logQtToEasylogging(QtFatalMsg, QMessageLogContext(), QStringLiteral("fatal end"));
        },
        "record qt ERROR fatal end\n\\[FATAL\\] fatal end");
}

} // namespace
