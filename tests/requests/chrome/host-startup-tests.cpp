// Start-up of the native-messaging host: its log, its arguments, its crash-signal handler, and
// the configuration-file start (the test host program of this folder).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include <QJsonArray>
#include <QJsonObject>

#include "host-process.h"

using namespace tolvane::test;

namespace {

// Reads the log anew every 20 ms, up to 1500 times, so it gives up after about 30 seconds. The
// last check fails with the whole log as its message. A failed ASSERT returns from this helper
// only, so the calling test runs on after it.
void waitForLog(const HostProcess &host, const std::string &piece)
{
    for (int i = 0; i < 1500 && host.log().find(piece) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(host.log().find(piece), std::string::npos) << host.log();
}

// Counts matches that do not overlap, as each search resumes behind the last match: "aa" is found
// once in "aaa". The piece must not be empty, or the search would never advance.
int countOf(const std::string &text, const std::string &piece)
{
    int count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

QJsonObject initialize(const char *transaction)
{
    return QJsonObject{{"action", "initialize"}, {"transactionUUID", transaction}};
}

} // namespace

TEST(HostStartup, StartsSilentlyLogsInOrderAndEndsWithItsInput)
{
    HostProcess host;
    struct stat info;
    // The host is sent no message at all: its input ends only once the start is on record, so what
    // it writes up to its end comes from starting and closing alone.
    waitForLog(host, "Started Tolvane Browser Extension");

    std::string output;
    const int status = host.finish(&output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Standard output carries the replies, each behind its four length bytes, so a stray line of
    // text there would be taken by the browser for a message's length.
    EXPECT_TRUE(output.empty()) << "start-up wrote to standard output: " << output;

    // The folder did not exist in the fresh home; it was made with its parents.
    ASSERT_EQ(::stat(host.logPath().c_str(), &info), 0);
    const std::string log = host.log();
    const std::size_t configuration = log.find("SmartCard : ----- Configuring supported smart cards ----");
    const std::size_t separator = log.find("TolvaneBEs : -----------------------------------------\n");
    const std::size_t started = log.find("TolvaneBEs : Started Tolvane Browser Extension\n");
    const std::size_t closed = log.find("TolvaneBEs : Close bit is received. Closing the application\n");
    // The presence checks must come before the order checks: npos is the largest size_t, so a
    // missing closing record would still pass as later than the started one.
    ASSERT_NE(configuration, std::string::npos) << log;
    ASSERT_NE(separator, std::string::npos) << log;
    ASSERT_NE(started, std::string::npos) << log;
    ASSERT_NE(closed, std::string::npos) << log;
    EXPECT_LT(configuration, separator);
    EXPECT_LT(separator, started);
    EXPECT_LT(started, closed);
    // Every record is one line in the record format.
    EXPECT_NE(log.find(" INFO [default] TolvaneBEs : Started Tolvane Browser Extension\n"), std::string::npos);
}

TEST(HostStartup, ArgumentsAreIgnored)
{
    HostProcess::Options options;
    // The first two have the form Chrome gives a host. The others would change the run if they
    // were acted on: Qt's GUI applications read -platform themselves, and --help or --version
    // commonly print a text and exit.
    options.arguments = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0", "--help",
                         "-platform", "none", "--version"};
    HostProcess host(options);
    const QJsonArray reply = host.ask(initialize("with-arguments"));
    ASSERT_EQ(reply.size(), 1);
    EXPECT_EQ(reply[0].toObject().value("responseCode").toString(), "0");
    EXPECT_EQ(reply[0].toObject().value("transactionUUID").toString(), "with-arguments");
    const int status = host.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(HostStartup, CrashSignalIsRecordedOnceAndEndsTheHostBySignal)
{
    // Each signal ends its host, so each round starts a new one.
    for (const int signal : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(signal);
        HostProcess host;
        // A reply shows that the host is past its start-up and serving requests before the signal
        // is sent.
        ASSERT_EQ(host.ask(initialize("before")).size(), 1);
        ASSERT_EQ(::kill(host.pid(), signal), 0);
        const int status = host.wait();
        // WIFSIGNALED is false for a process that exits by itself, even with a status such as 128
        // + signal, so the host has to die of the very signal it was sent.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        // The newline closes the number, so signal 6 would not match a record of signal 64. A
        // count of one also rules out a second record while the signal is ending the process.
        EXPECT_EQ(countOf(host.log(), "ERROR [default] Catastrophic error occurred with signal " +
                                          std::to_string(signal) + "\n"),
                  1)
            << host.log();
    }
}

TEST(HostStartup, ConfigurationFileStartWritesUnprefixedRecordsFirst)
{
    // The second start function, with a configuration that does not parse: the host still answers.
    TempDir dir;
    // Both elements are left open, so the text is not well-formed XML.
    writeFile(dir.file("broken.xml"), "<smartcard-config><libraries>");
    HostProcess::Options options;
    options.program = TOLVANE_FILE_CONFIG_HOST;
    options.arguments = {dir.file("broken.xml")};
    HostProcess host(options);
    const QJsonArray reply = host.ask(initialize("broken-configuration"));
    ASSERT_EQ(reply.size(), 1);
    EXPECT_EQ(reply[0].toObject().value("responseCode").toString(), "0");
    host.finish();

    const std::string log = host.log();
    // The text follows "[default] " directly, with no "TolvaneBEs : " between them as in the other
    // start.
    const std::size_t separator = log.find("[default] -----------------------------------------\n");
    const std::size_t started = log.find("[default] Started Tolvane Browser Extension\n");
    const std::size_t configuration = log.find("SmartCard : ");
    ASSERT_NE(separator, std::string::npos) << log;
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_LT(separator, started);
    // Smart card records may be absent here, but the first one must follow the started record, the
    // reverse of the order in the other start.
    EXPECT_TRUE(configuration == std::string::npos || started < configuration) << log;
    EXPECT_EQ(log.find("TolvaneBEs : Started"), std::string::npos);
}
