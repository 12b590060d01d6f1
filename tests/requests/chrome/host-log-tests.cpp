// The host's log while another program of the user's holds its roll lock: every message is
// answered, the file stays within twice its bound, and the roll comes once the lock is free.

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <sys/wait.h>

#include <QFile>
#include <QJsonObject>

#include "host-process.h"
#include "velk-logging.h"

using namespace tolvane::test;

namespace {

std::uint64_t sizeOf(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? std::uint64_t(info.st_size) : 0;
}

} // namespace

TEST(HostLog, ALockHeldByAnotherProcessStopsNeitherTheAnswersNorTheBound)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    constexpr std::uint64_t bound = 128 * 1024;
    HostProcess::Options options;
    options.environment = {{"TOLVANE_TEST_LOG_BOUND", std::to_string(bound)}};
    HostProcess host(options);
    ASSERT_EQ(host.ask(QJsonObject{{"action", "initialize"}, {"transactionUUID", "first"}}).size(), 1);
    FileLockHolder holder(host.logPath() + ".lock", 180000);
    ASSERT_TRUE(holder.holding());

    // Each undefined action is one record of nearly 1 KiB: three bounds' worth, all answered.
    const auto action = [](int n) { return std::string(900, 'a') + "-" + std::to_string(n); };
    auto ask = [&](int n) {
        const std::string transaction = "tx-" + std::to_string(n);
        host.sendMessage(taskMessage(QJsonObject{{"action", QString::fromStdString(action(n))},
                                                 {"transactionUUID", QString::fromStdString(transaction)}}));
        const std::optional<std::string> reply = host.readReply(30000);
        return reply && isErrorReply(*reply, "43", "", transaction);
    };
    const int messages = int(3 * bound / 900);
    for (int n = 0; n < messages; ++n)
        ASSERT_TRUE(ask(n)) << "message " << n << " not answered";
    EXPECT_LE(sizeOf(host.logPath()), 2 * bound + velk::logging::LOG_CHECK_BYTES + 4096);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(host.logPath() + ".1"))) << "rolled under the lock";
    ASSERT_TRUE(holder.release()) << "the host waited for the lock";

    // Within one check's records after the lock is free.
    int n = messages;
    while (n < messages + int(velk::logging::LOG_CHECK_BYTES / 900) + 2 &&
           !QFile::exists(QString::fromStdString(host.logPath() + ".1")))
        ASSERT_TRUE(ask(n++));
    ASSERT_TRUE(QFile::exists(QString::fromStdString(host.logPath() + ".1"))) << "not rolled";
    ASSERT_TRUE(ask(n));
    const std::string log = host.log();
    EXPECT_NE(log.find(" records were dropped here: "), std::string::npos) << log.substr(0, 400);
    EXPECT_NE(log.find("Undefined action: " + action(n) + "\n"), std::string::npos) << log.substr(0, 400);
    EXPECT_LE(sizeOf(host.logPath() + ".1"), 2 * bound + velk::logging::LOG_CHECK_BYTES + 4096);
    int status = host.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}
