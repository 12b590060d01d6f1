// Two users of one machine: each one's service serves only that user's programs, and the second
// user's start names the user whose service holds the port. The users exist only in a passwd and
// group file bound over the machine's in mount namespaces of the test's own.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QJsonObject>

#include "service-process.h"

using namespace tolvane::test;

namespace {

struct User {
    const char *name;
    uid_t uid;
};
const User FIRST{"tolvane-first", 61001};
const User SECOND{"tolvane-second", 61002};

const char *const REFUSAL = "This Tolvane belongs to another user of this computer";

class TwoUsers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = new TempDir;
        // Every user walks through to its own home; the homes stay private.
        ::chmod(folder->path().c_str(), 0755);
        std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
        std::string group = "root:x:0:\n";
        for (const User &user : {FIRST, SECOND}) {
            const std::string id = std::to_string(user.uid);
            passwd += std::string(user.name) + ":x:" + id + ":" + id + "::" + home(user) + ":/bin/sh\n";
            group += std::string(user.name) + ":x:" + id + ":\n";
            for (const std::string &own : {home(user), runtime(user)}) {
                ::mkdir(own.c_str(), 0700);
                ASSERT_EQ(::chown(own.c_str(), user.uid, user.uid), 0);
            }
        }
        writeFile(folder->file("passwd"), QByteArray::fromStdString(passwd));
        writeFile(folder->file("group"), QByteArray::fromStdString(group));
        ::chmod(folder->file("passwd").c_str(), 0644);
        ::chmod(folder->file("group").c_str(), 0644);
    }
    static void TearDownTestSuite()
    {
        delete folder;
        folder = nullptr;
    }

    static std::string home(const User &user) { return folder->file(std::string(user.name) + "-home"); }
    static std::string runtime(const User &user) { return folder->file(std::string(user.name) + "-run"); }

    // The program and arguments that run what follows them as the user, the user files bound
    // over the machine's in a mount namespace of their own.
    static std::vector<std::string> asUser(const User &user)
    {
        const std::string id = std::to_string(user.uid);
        return {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                "mount --bind \"$0\" /etc/passwd && mount --bind \"$1\" /etc/group && shift && exec \"$@\"",
                folder->file("passwd"), folder->file("group"), "setpriv", "--reuid=" + id, "--regid=" + id,
                "--init-groups"};
    }
    static std::unique_ptr<ServiceProcess> startService(const User &user)
    {
        return std::make_unique<ServiceProcess>(
            home(user), std::vector<std::pair<std::string, std::string>>{{"XDG_RUNTIME_DIR", runtime(user)}},
            asUser(user));
    }

    // curl as the user, skipping the certificate check as any local program can: the status line
    // and headers, then the body.
    static std::string ask(const User &user, const std::string &host)
    {
        std::string command;
        for (const std::string &word : asUser(user))
            command += shellQuote(word) + " ";
        const std::string url = "https://" + host + ":" + std::to_string(SERVICE_PORT) + "/?callback=cb&parameters=" +
                                parametersOf(QJsonObject{{"action", "listSignerCertificatesAsJSON"}});
        std::string output;
        runCommand(command + "curl -sS -k --max-time 60 -D - " + shellQuote(url), &output);
        return output;
    }

    static TempDir *folder;
};

TempDir *TwoUsers::folder = nullptr;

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

} // namespace
