// The crash record against records being written on other threads at the moment of the crash:
// a child process logs from several threads through both of the logger's paths (its locked
// LOG and the lock-free record()), then takes SIGSEGV through the service's handler. Every
// signal that ends the service with a fault gets the record, which goes to the file that has the
// log's name even right after another process rolled it.

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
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

// The child readies the crash record as the service does and nothing more, then takes the signal.
TEST(CrashRecord, EverySignalOfAFaultIsRecorded)
{
    const struct {
        const char *name;
        int signal;
    } cases[] = {{"SIGSEGV", SIGSEGV}, {"SIGABRT", SIGABRT}, {"SIGBUS", SIGBUS},
                 {"SIGFPE", SIGFPE},   {"SIGILL", SIGILL},   {"SIGTRAP", SIGTRAP}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tolvane::test::TempDir folder;
        const std::string path = folder.file("tolvane-service.log");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            velk::logging::configureWithPath(path);
            kxservice::prepareCrashRecord(path);
            velk::logging::record(el::Level::Info, "before the crash");
            std::raise(c.signal);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "ended by the signal's default action: " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        const QStringList lines = QString::fromUtf8(tolvane::test::readFile(path)).split('\n');
        ASSERT_EQ(lines.size(), 3);
        EXPECT_TRUE(lines.at(0).endsWith(" INFO [default] before the crash"));
        EXPECT_EQ(lines.at(1).toStdString(),
                  "ERROR [default] Catastrophic error occurred with signal " + std::to_string(c.signal));
    }
}

// Another process rolled the log a moment before the crash (the file renamed, a new one under
// the name): the record goes to the new file, where a reader of the current log finds it; a log
// path that is a link is written neither through nor into.
TEST(CrashRecord, GoesToTheFileThatHasTheLogsNameByTheLogsRules)
{
    const struct {
        const char *what;
        bool linkAtAnotherPath;
    } cases[] = {{"the logger's file, rolled", false}, {"another path that is a link", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tolvane::test::TempDir folder;
        const std::string path = folder.file("tolvane-service.log");
        const std::string link = folder.file("crash.log");
        const std::string target = folder.file("target");
        if (c.linkAtAnotherPath) {
            tolvane::test::writeFile(target, "known content\n");
            ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
            ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            velk::logging::configureWithPath(path);
            kxservice::prepareCrashRecord(c.linkAtAnotherPath ? link : path);
            velk::logging::record(el::Level::Info, "before the roll");
            if (!c.linkAtAnotherPath) {
                // As another writer rolls it: renamed, and a new file made under the name.
                ::rename(path.c_str(), (path + ".1").c_str());
                tolvane::test::writeFile(path, "");
            }
            std::raise(SIGSEGV);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        const std::string record = "ERROR [default] Catastrophic error occurred with signal 11\n";
        if (c.linkAtAnotherPath) {
            EXPECT_EQ(tolvane::test::readFile(target), "known content\n");
            struct stat info {};
            ASSERT_EQ(::stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0644u);
        } else {
            EXPECT_EQ(tolvane::test::readFile(path).toStdString(), record);
            EXPECT_FALSE(tolvane::test::readFile(path + ".1").contains("Catastrophic"));
        }
    }
}

} // namespace
