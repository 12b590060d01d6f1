/*
 * Checks the port probe and the URL check of velk::runtime against real loopback sockets, with no
 * outside network needed. Each port test makes a LocalPort, which binds to a free port and, when
 * asked, listens and drains connections on a thread of its own. A port of 0 means the set-up
 * failed, so tests look at it before they rely on a probe's answer. The destructor ends the thread
 * and closes the socket, which lets the descriptor count be compared before and after.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "test-support.h"
#include "velk-runtime.h"

using tolvane::test::openDescriptors;

namespace {

// A socket bound to 127.0.0.1 on a port of the system's choosing; listening or not.
class LocalPort {
public:
    explicit LocalPort(bool listening)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The port in the address is still 0 here, so bind() picks a free one and getsockname()
        // reads it back; on failure port_ stays 0.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        if (listening) {
            if (::listen(fd_, SOMAXCONN) != 0) {
                port_ = 0;
                return;
            }
            // Accepted connections are closed at once, so hundreds of probes in a row do not pile
            // up in the queue.
            acceptor_ = std::thread([this] {
                for (;;) {
                    const int client = ::accept(fd_, nullptr, nullptr);
                    if (client < 0) {
                        if (stopping_)
                            return;
                        continue;
                    }
                    ::close(client);
                }
            });
        }
    }
    ~LocalPort()
    {
        // Set before the shutdown, so that the accept() it makes fail finds the flag and the loop
        // ends.
        stopping_ = true;
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR); // wakes the acceptor
        // Joined before the close: the thread still uses fd_, whose number could otherwise be
        // given to another file meanwhile.
        if (acceptor_.joinable())
            acceptor_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    LocalPort(const LocalPort &) = delete;
    LocalPort &operator=(const LocalPort &) = delete;

    uint16_t port() const { return port_; }
    // The probe takes the port as a signed 16-bit number.
    int16_t probePort() const { return static_cast<int16_t>(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
};

TEST(LocalProbeTest, PortUsedOnlyWhileSomethingListens)
{
    LocalPort listener(true);
    LocalPort boundOnly(false);
    ASSERT_NE(listener.port(), 0);
    ASSERT_NE(boundOnly.port(), 0);

    EXPECT_TRUE(velk::runtime::isPortUsed(listener.probePort(), "127.0.0.1")) << listener.port();
    EXPECT_FALSE(velk::runtime::isPortUsed(boundOnly.probePort(), "127.0.0.1")) << boundOnly.port();
}

// Ports above 32767 arrive as negative numbers and must still reach the right port.
TEST(LocalProbeTest, HighPortsPassedAsNegativeNumbers)
{
    // The system picks the port, so several tries may be needed; port 40000, for one, is passed as
    // -25536.
    for (int attempt = 0; attempt < 50; ++attempt) {
        LocalPort listener(true);
        if (listener.port() <= 32767)
            continue;
        ASSERT_LT(listener.probePort(), 0);
        EXPECT_TRUE(velk::runtime::isPortUsed(listener.probePort(), "127.0.0.1"));
        return;
    }
    GTEST_SKIP() << "the system handed out no port above 32767";
}

TEST(LocalProbeTest, AddressesThatDoNotParseAreNotUsed)
{
    // A live listener makes sure that a false answer comes from the address and not from a closed
    // port.
    LocalPort listener(true);
    ASSERT_NE(listener.port(), 0);
    for (const char *address : {"", "localhost", "127.0.0.256", "127.0.0.1 ", "::1", "127.0.0"})
        EXPECT_FALSE(velk::runtime::isPortUsed(listener.probePort(), address)) << '"' << address << '"';
    EXPECT_FALSE(velk::runtime::isPortUsed(listener.probePort(), nullptr));
}

TEST(LocalProbeTest, RepeatedProbesLeaveNoDescriptorOpen)
{
    const int before = openDescriptors();
    {
        // The inner scope destroys both sockets before the descriptors are counted again.
        LocalPort listener(true);
        LocalPort boundOnly(false);
        ASSERT_NE(listener.port(), 0);
        int used = 0;
        for (int i = 0; i < 500; ++i) {
            used += velk::runtime::isPortUsed(listener.probePort(), "127.0.0.1") ? 1 : 0;
            used += velk::runtime::isPortUsed(boundOnly.probePort(), "127.0.0.1") ? 1 : 0;
        }
        EXPECT_EQ(used, 500);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(LocalProbeTest, UrlAlwaysCountsAsResolved)
{
    for (const char *url : {"", "example.invalid", "127.0.0.1", "not a host at all"})
        EXPECT_TRUE(velk::runtime::isURLResolved(url)) << url;
    EXPECT_TRUE(velk::runtime::isURLResolved(nullptr));
}

} // namespace
