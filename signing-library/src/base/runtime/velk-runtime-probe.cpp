/*
 * Tests a TCP port by connecting to it, with the descriptor closed on every return path by a
 * scope-bound owner.
 */
#include "velk-runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velk::runtime {

namespace {

// Copying is deleted because two owners would close the same descriptor twice.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

} // namespace

bool isPortUsed(int16_t port, const char *ip)
{
    if (ip == nullptr)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The cast restores ports above 32767 that arrive as negative values: -15536 becomes 50000.
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip, &address.sin_addr) != 1)
        return false;

    Socket socket;
    if (socket.fd() < 0)
        return false;
    return ::connect(socket.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
}

bool isURLResolved(const char *)
{
    return true;
}

} // namespace velk::runtime
