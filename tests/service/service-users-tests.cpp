// Two users of one machine: each one's service serves only that user's programs, and the second
// user's start names the user whose service holds the port (the users: test-users.h).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "raw-client.h"
#include "service-process.h"
#include "test-users.h"
#include "velk-platform-socket-owner.h"

using namespace tolvane::test;

namespace {

const TestUser FIRST{"tolvane-first", 61001};
const TestUser SECOND{"tolvane-second", 61002};

const char *const REFUSAL = "This Tolvane belongs to another user of this computer";

class TwoUsers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { users = new TestUsers({FIRST, SECOND}); }
    static void TearDownTestSuite()
    {
        delete users;
        users = nullptr;
    }

    static std::string home(const TestUser &user) { return users->home(user); }
    static std::vector<std::string> asUser(const TestUser &user) { return users->asUser(user); }
    static std::unique_ptr<ServiceProcess> startService(const TestUser &user) { return users->startService(user); }
    static std::string ask(const TestUser &user, const std::string &host) { return users->ask(user, host); }
    static std::string commandAs(const TestUser &user, const std::string &command)
    {
        return users->commandAs(user, command);
    }
    static QJsonObject floodScript(const TestUser &user, const std::string &arguments)
    {
        return users->floodScript(user, arguments);
    }
    static std::string bindsAs(const TestUser &user) { return users->bindsAs(user); }

    static TestUsers *users;
};

TestUsers *TwoUsers::users = nullptr;

TEST_F(TwoUsers, TheServiceServesOnlyItsOwnUserAndTheSecondStartNamesTheFirstUser)
{
    const auto first = startService(FIRST);
    ASSERT_TRUE(first->waitUntilServing(120000)) << first->standardOutput();

    const struct {
        const char *what;
        const char *host;
    } loopbacks[] = {{"IPv4", "127.0.0.1"}, {"IPv6", "[::ffff:127.0.0.1]"}};
    const auto refusalsFrom = std::chrono::steady_clock::now();
    for (const auto &loopback : loopbacks) {
        SCOPED_TRACE(loopback.what);
        const std::string own = ask(FIRST, loopback.host);
        EXPECT_EQ(own.rfind("HTTP/1.1 200", 0), 0u) << own;
        EXPECT_NE(own.find("cb(["), std::string::npos) << own;

        const std::string other = ask(SECOND, loopback.host);
        EXPECT_EQ(other.rfind("HTTP/1.1 403", 0), 0u) << other;
        EXPECT_NE(other.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << other;
        EXPECT_NE(other.find("Access-Control-Allow-Origin: *"), std::string::npos) << other;
        EXPECT_NE(other.find("X-Content-Type-Options: nosniff"), std::string::npos) << other;
        EXPECT_NE(other.find(REFUSAL), std::string::npos) << other;
        EXPECT_EQ(other.find("cb("), std::string::npos) << other;
    }
    EXPECT_TRUE(first->waitForLog("refused a connection of user " + std::to_string(SECOND.uid)));
    // The 403 is followed by TLS's own end, close_notify, as a strict client needs.
    {
        const std::string root = users->file("first-root.pem");
        writeFile(root, readFile(serviceRootCertificate(*first)));
        ::chmod(root.c_str(), 0644);
        ClientOptions options;
        options.port = SERVICE_PORT;
        options.caFile = root;
        options.data = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::string output;
        runCommand(commandAs(SECOND, clientCommand(options)) + " 2>/dev/null", &output);
        const ClientResult refused = parseClientOutput(output);
        EXPECT_TRUE(refused.received.startsWith("HTTP/1.1 403")) << output;
        EXPECT_TRUE(refused.closed) << output;
        EXPECT_TRUE(refused.closeNotify) << output;
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ask(SECOND, "127.0.0.1").rfind("HTTP/1.1 403", 0), 0u);
    // Bounded in rate: one record per 10 s at most, however long the refusals took.
    const auto refusalSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - refusalsFrom).count();
    EXPECT_LE(countOf(first->log(), "refused a connection of user"), std::size_t(1 + refusalSeconds / 10))
        << first->log();

    const auto second = startService(SECOND);
    const int status = second->waitForEnd(120000);
    ASSERT_TRUE(WIFEXITED(status)) << second->standardOutput();
    EXPECT_EQ(WEXITSTATUS(status), velk::localservice::SERVICE_EXIT_PORT_IN_USE);
    EXPECT_NE(second->log().find("127.0.0.1:16357 is held by Tolvane or another program of user tolvane-first"),
              std::string::npos)
        << second->log();

    const std::string still = ask(FIRST, "127.0.0.1");
    EXPECT_EQ(still.rfind("HTTP/1.1 200", 0), 0u) << still;
    EXPECT_TRUE(first->running());
}

// A user program keeps its user's name while the machine's passwd is replaced by rename, as
// useradd does: a mount on the replaced file itself would be dropped with it, and the program
// would then see its user as a bare number. The machine here is a copy of /etc in a namespace of
// the test's own.
TEST_F(TwoUsers, AUserKeepsItsNameWhileTheMachinesPasswdIsReplaced)
{
    const std::string mounted = users->file("mounted"), replaced = users->file("replaced");
    for (const std::string &fifo : {mounted, replaced}) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        ::chmod(fifo.c_str(), 0666);
    }
    const std::string program =
        commandAs(FIRST, "/bin/sh -c " + shellQuote("cat " + shellQuote(mounted) + " >/dev/null; cat " +
                                                    shellQuote(replaced) + " >/dev/null; id -un; id -gn"));
    const std::string machine = users->file("machine-etc");
    const std::string script = "cp -a /etc " + shellQuote(machine) + " && mount --bind " + shellQuote(machine) +
                               " /etc || exit 9\n" + program + " &\n" + "echo > " + shellQuote(mounted) + "\n" +
                               "cp -p /etc/passwd /etc/passwd+ && mv /etc/passwd+ /etc/passwd\n" +
                               "cp -p /etc/group /etc/group+ && mv /etc/group+ /etc/group\n" + "echo > " +
                               shellQuote(replaced) + "\nwait\n";
    std::string output;
    EXPECT_EQ(runCommand("/usr/bin/unshare -m /bin/sh -c " + shellQuote(script) + " 2>&1", &output), 0) << output;
    EXPECT_EQ(output, std::string(FIRST.name) + "\n" + FIRST.name + "\n");
}

} // namespace

namespace {

// Another user holds 200 silent connections to the service and opens a new one for each closed;
// the owner's requests meanwhile, one every half second, are all answered: the owner's
// connections never wait for a handler another user's connection holds. The owner's log grows by
// little and keeps its start records.
TEST_F(TwoUsers, AnotherUsersFloodNeitherLocksTheOwnerOutNorErasesTheLog)
{
    const auto first = startService(FIRST);
    ASSERT_TRUE(first->waitUntilServing(120000)) << first->standardOutput();
    const std::size_t logBefore = first->log().size();
    const double seconds = 60;

    auto flooding = std::async(std::launch::async, [seconds] {
        return floodScript(SECOND, "--flood 200 --seconds " + std::to_string(int(seconds)));
    });
    // The flood under way before the owner asks.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const QJsonObject owner = floodScript(FIRST, "--ask --seconds " + std::to_string(int(seconds) - 2) +
                                                      " --patience " + std::to_string(PatientMs / 1000));
    const QJsonObject flood = flooding.get();

    const QJsonArray answers = owner.value("answers").toArray();
    EXPECT_GE(answers.size(), int(seconds) - 4) << QJsonDocument(owner).toJson().toStdString();
    for (const QJsonValue &answer : answers)
        EXPECT_EQ(answer.toString(), "HTTP/1.1 200 OK");
    std::printf("owner: %d answers, the slowest in %.3f s; flood: %d connections opened, %d closed by the service\n",
                int(answers.size()), owner.value("slowest").toDouble(), flood.value("opened").toInt(),
                flood.value("closed").toInt());
    // Closed by the service, having read nothing: it never wrote them anything before a handshake.
    EXPECT_GT(flood.value("closed").toInt(), 200);
    EXPECT_TRUE(flood.value("received").toArray().isEmpty()) << QJsonDocument(flood).toJson().toStdString();

    const std::string log = first->log();
    EXPECT_LT(log.size() - logBefore, std::size_t(100 * 1024));
    EXPECT_NE(log.find("HttpListener: Listening on port 16357"), std::string::npos);
    EXPECT_NE(log.find("refused a connection of user " + std::to_string(SECOND.uid)), std::string::npos);
    // What was held back is counted once a bound's interval passes.
    EXPECT_TRUE(first->waitForLog("more refusals of other users' connections not recorded one by one"));
    EXPECT_TRUE(first->running());
}

// Both loopback addresses are the service's while it runs: another user binds neither, and a
// page asking for localhost or [::1] reaches this service.
TEST_F(TwoUsers, BothLoopbacksAreTheServicesWhileItRuns)
{
    const auto first = startService(FIRST);
    ASSERT_TRUE(first->waitUntilServing(120000)) << first->standardOutput();
    EXPECT_EQ(bindsAs(SECOND), "::1 1 EADDRINUSE\n:: 1 EADDRINUSE\n:: 0 EADDRINUSE\n0.0.0.0 None EADDRINUSE\n"
                               "127.0.0.1 None EADDRINUSE\n");
    for (const char *host : {"localhost", "[::1]"}) {
        SCOPED_TRACE(host);
        const std::string own = ask(FIRST, host);
        EXPECT_EQ(own.rfind("HTTP/1.1 200", 0), 0u) << own;
        const std::string other = ask(SECOND, host);
        EXPECT_EQ(other.rfind("HTTP/1.1 403", 0), 0u) << other;
        EXPECT_NE(other.find(REFUSAL), std::string::npos) << other;
    }
}

// [::1] held by another user's program at the start: the service says by whom and serves on
// 127.0.0.1. The holder binds as servers do (SO_REUSEADDR), past the closed connections that an
// earlier test's service left waiting out their end on the port.
TEST_F(TwoUsers, AHeldIpv6LoopbackIsNamedAndIpv4Served)
{
    const std::string holder = commandAs(SECOND, "/usr/bin/python3 -c " +
                                                     shellQuote("import socket, time\n"
                                                                "s = socket.socket(socket.AF_INET6)\n"
                                                                "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
                                                                "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                                                "s.bind(('::1', 16357)); s.listen()\n"
                                                                "time.sleep(300)\n"));
    std::string pid;
    runCommand(holder + " >/dev/null 2>&1 & echo $!", &pid);
    ASSERT_TRUE(waitUntil([] { return velk::platform::tcpListenerHolder("::1", SERVICE_PORT).has_value(); },
                          PatientMs));

    const auto first = startService(FIRST);
    ASSERT_TRUE(first->waitUntilServing(120000)) << first->standardOutput();
    EXPECT_TRUE(first->waitForLog("WARNING [default] JSONP Service: Cannot listen on [::1]:16357: "));
    EXPECT_TRUE(first->waitForLog("[::1]:16357 is held by a program of user tolvane-second"));
    const std::string own = ask(FIRST, "127.0.0.1");
    EXPECT_EQ(own.rfind("HTTP/1.1 200", 0), 0u) << own;
    runCommand("kill " + pid);
}

// With IPv6 off on the loopback the service serves on 127.0.0.1 with one info record, no warning.
TEST_F(TwoUsers, WithoutIpv6TheServiceServesOnIpv4WithoutAWarning)
{
    // The home's log holds the earlier tests' starts before this one.
    const QFileInfo earlierLog(QString::fromStdString(home(FIRST) + "/Library/Logs/Tolvane/tolvane-service.log"));
    const std::size_t earlier = earlierLog.exists() ? std::size_t(earlierLog.size()) : 0;
    ASSERT_EQ(runCommand("sysctl -q -w net.ipv6.conf.lo.disable_ipv6=1"), 0);
    const auto first = startService(FIRST);
    const bool serving = first->waitUntilServing(120000);
    const std::string own = ask(FIRST, "127.0.0.1");
    const std::string whole = first->log();
    const std::string log = whole.size() >= earlier ? whole.substr(earlier) : whole;
    runCommand("sysctl -q -w net.ipv6.conf.lo.disable_ipv6=0");
    ASSERT_TRUE(serving) << first->standardOutput();
    EXPECT_EQ(own.rfind("HTTP/1.1 200", 0), 0u) << own;
    EXPECT_EQ(countOf(log, "INFO [default] JSONP Service: No IPv6 loopback ("), 1u) << log;
    for (const QString &line : QString::fromStdString(log).split('\n')) {
        if (line.contains(QStringLiteral("WARNING")) || line.contains(QStringLiteral("ERROR"))) {
            EXPECT_FALSE(line.contains(QStringLiteral("::1")) || line.contains(QStringLiteral("IPv6")) ||
                         line.contains(QStringLiteral("listen")))
                << line.toStdString();
        }
    }
}

} // namespace
