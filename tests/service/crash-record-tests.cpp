// The crash record against records being written on other threads at the moment of the crash:
// a child process logs from several threads through both of the logger's paths (its locked
// LOG and the lock-free record()), then takes SIGSEGV through the service's handler.

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "kxservicecrashrecord.h"
#include "test-support.h"
#include "velk-logging.h"

namespace {

constexpr int Threads = 6;
constexpr int MainRecords = 400;

[[noreturn]] void logUntilTheCrash(const std::string &path)
{
    velk::logging::configureWithPath(path);
    kxservice::prepareCrashRecord(path);
    std::signal(SIGSEGV, kxservice::SignalHandler);
    std::atomic<bool> started[Threads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t, &started] {
            for (long n = 0;; ++n) {
                const std::string text = "thread " + std::to_string(t) + " record " + std::to_string(n);
                if (n % 2)
                    LOG(INFO) << text;
                else
                    velk::logging::record(el::Level::Info, text);
                started[t] = true;
            }
        });
    for (auto &flag : started)
        while (!flag)
            std::this_thread::yield();
    for (int n = 0; n < MainRecords; ++n) {
        if (n % 2)
            LOG(WARNING) << "main record " << n;
        else
            velk::logging::record(el::Level::Warning, "main record " + std::to_string(n));
    }
    std::raise(SIGSEGV);
    ::_exit(3);
}

TEST(CrashRecord, ComesLastAfterEveryRecordWrittenBeforeItWholeAndInOrder)
{
    tolvane::test::TempDir folder;
    const std::string path = folder.file("service.log");
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        ::unlink(path.c_str());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            logUntilTheCrash(path);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);

        const QStringList lines = QString::fromUtf8(tolvane::test::readFile(path)).split('\n');
        ASSERT_GE(lines.size(), 2);
        EXPECT_TRUE(lines.last().isEmpty()) << "the file ends with a whole line";
        EXPECT_EQ(lines.at(lines.size() - 2).toStdString(), "ERROR [default] Catastrophic error occurred with signal 11");

        const QRegularExpression layout(
            "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} (INFO|WARNING) \\[default\\] "
            "(?:thread (\\d) record (\\d+)|main record (\\d+))$");
        std::map<int, long> nextOfThread;
        int nextOfMain = 0;
        for (int i = 0; i < lines.size() - 2; ++i) {
            const auto match = layout.match(lines.at(i));
            ASSERT_TRUE(match.hasMatch()) << "line " << i << ": " << lines.at(i).toStdString();
            if (!match.captured(4).isEmpty()) {
                EXPECT_EQ(match.captured(4).toInt(), nextOfMain) << "line " << i;
                nextOfMain = match.captured(4).toInt() + 1;
                continue;
            }
            const int thread = match.captured(2).toInt();
            EXPECT_EQ(match.captured(3).toLong(), nextOfThread[thread]) << "line " << i;
            nextOfThread[thread] = match.captured(3).toLong() + 1;
        }
        EXPECT_EQ(nextOfMain, MainRecords) << "every record the crashing thread made before the crash";
        EXPECT_EQ(int(nextOfThread.size()), Threads);
    }
}

} // namespace
