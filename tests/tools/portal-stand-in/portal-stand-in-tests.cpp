// The portal stand-in's own life: an owner that dies without stopping it (a crashed test) takes
// the server with it, and the server never holds the owner's files (a lock held by the test run
// would otherwise stay held). And a reply the test holds until it lets it go.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>
#include <thread>

#include "portal-stand-in.h"

using tolvane::test::PortalStandIn;
using tolvane::test::TempDir;

namespace {

bool listens(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// The paths the process's descriptors lead to.
std::vector<std::string> openFiles(int pid)
{
    std::vector<std::string> paths;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        paths.push_back(std::filesystem::read_symlink(entry.path(), ignored).string());
    }
    return paths;
}

} // namespace

TEST(PortalStandInLife, EndsWithAnOwnerThatNeverStoppedItAndHoldsNoneOfItsFiles)
{
    TempDir dir;
    const std::string marker = dir.file("held-by-the-owner");
    int report[2];
    int release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);

    const pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        close(report[0]);
        close(release[1]);
        // Inheritable, as the lock file of a test run is.
        const int held = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
        int info[2] = {-1, -1};
        try {
            auto *standIn = new PortalStandIn(); // never deleted: the owner dies as a crash would
            info[0] = standIn->pid();
            info[1] = standIn->port();
        } catch (...) {
        }
        char go = 0;
        if (write(report[1], info, sizeof info) != sizeof info || read(release[0], &go, 1) != 1)
            _exit(2);
        close(held);
        _exit(0);
    }
    close(report[1]);
    close(release[0]);
    int info[2] = {-1, -1};
    const bool reported = read(report[0], info, sizeof info) == static_cast<ssize_t>(sizeof info);
    close(report[0]);
    const int standInPid = info[0];
    const int port = info[1];
    if (reported && standInPid > 0) {
        EXPECT_TRUE(listens(port));
        for (const std::string &path : openFiles(standInPid))
            EXPECT_NE(path, marker) << "the stand-in holds a file of its owner";
    }
    const char go = 1;
    EXPECT_EQ(write(release[1], &go, 1), 1);
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(owner, &status, 0), owner);
    ASSERT_TRUE(reported);
    ASSERT_GT(standInPid, 0) << "the owner could not start the stand-in";

    bool gone = false;
    for (int waited = 0; waited < 10000 && !gone; waited += 50) {
        gone = !listens(port);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the stand-in outlived its owner";
    if (!gone)
        kill(standInPid, SIGKILL);
}

// A reply held by a file comes once the test removes the file, whatever happened meanwhile.
TEST(PortalStandInReplies, AHeldReplyComesOnceItsFileIsGone)
{
    TempDir dir;
    PortalStandIn portal;
    std::future<std::string> answered;
    const tolvane::test::FileHold hold(dir.file("reply-hold"));
    portal.script("/held", {{200, "late", 0, false, hold.path()}});
    answered = std::async(std::launch::async, [&] {
        std::string output;
        tolvane::test::runCommand("curl -sS --max-time 120 --cacert " + tolvane::test::shellQuote(portal.caFile()) +
                                      " https://" + portal.host().toStdString() + "/held",
                                  &output);
        return output;
    });
    ASSERT_TRUE(portal.waitForRequests(1, 30000));
    EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    hold.release();
    EXPECT_EQ(answered.get(), "late");
}
