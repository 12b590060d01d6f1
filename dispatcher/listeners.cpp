/*
 * Produces listening stream sockets that are non-blocking and close-on-exec, either adopted from
 * systemd or made here. socketsFromSystemd checks each inherited descriptor and sorts it by
 * address family; listenTcp and listenLocal parse their argument, bind a new socket and leave the
 * last step to listening. Failures come back as a message in *error, and the two makers close the
 * socket they had opened.
 */
#include "listeners.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvane::dispatch {

namespace {

constexpr int FirstPassedDescriptor = 3;
// Room for every connection a burst of pages opens while the dispatcher hands the earlier ones.
constexpr int Backlog = 1024;

std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Takes a whole non-negative decimal number: null, "", "12x", "-1" and values too large for long
// are refused. errno is cleared first because strtol sets it on overflow but does not reset it.
bool parseNumber(const char *text, long *value)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    *value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && *value >= 0;
}

int listening(int descriptor, std::string *error, const std::string &what)
{
    if (::listen(descriptor, Backlog) != 0) {
        *error = systemError("cannot listen on " + what);
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

} // namespace

bool socketsFromSystemd(Listeners *listeners, std::string *error)
{
    long pid = 0;
    long count = 0;
    // LISTEN_FDS is read only when the pid matches, and the variables are removed before the
    // result is looked at. A count that is absent or malformed is treated like no sockets at all.
    const bool ours = parseNumber(std::getenv("LISTEN_PID"), &pid) && pid == long(::getpid()) &&
                      parseNumber(std::getenv("LISTEN_FDS"), &count);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!ours)
        return true;
    // Far more than the socket unit passes: a wrong count must not make us take every descriptor.
    if (count > 16) {
        *error = "LISTEN_FDS names " + std::to_string(count) + " sockets";
        return false;
    }
    // A count of 2 means descriptors 3 and 4. They arrive without close-on-exec, having survived
    // exec, and must be non-blocking because the accept loops stop on EAGAIN.
    for (int descriptor = FirstPassedDescriptor; descriptor < FirstPassedDescriptor + count; ++descriptor) {
        ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
        int family = 0;
        int type = 0;
        int accepting = 0;
        socklen_t size = sizeof family;
        socklen_t typeSize = sizeof type;
        socklen_t acceptingSize = sizeof accepting;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &family, &size) != 0 ||
            ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 ||
            ::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &acceptingSize) != 0) {
            *error = systemError("passed descriptor " + std::to_string(descriptor) + " is not a socket");
            return false;
        }
        if (type != SOCK_STREAM || !accepting) {
            *error = "passed descriptor " + std::to_string(descriptor) + " is not a listening stream socket";
            return false;
        }
        if (family == AF_INET || family == AF_INET6) {
            listeners->tcp.push_back(descriptor);
        } else if (family == AF_UNIX) {
            listeners->registration.push_back(descriptor);
        } else {
            *error = "passed descriptor " + std::to_string(descriptor) + " is of family " + std::to_string(family);
            return false;
        }
    }
    return true;
}

int listenTcp(const std::string &address, std::string *error)
{
    // The last colon splits off the port, since an IPv6 host has its own: "[::1]:8443" gives
    // "[::1]" and 8443. Port 0 is let through, and the kernel then picks one.
    const std::size_t colon = address.rfind(':');
    long port = 0;
    if (colon == std::string::npos || !parseNumber(address.c_str() + colon + 1, &port) || port > 65535) {
        *error = "not HOST:PORT: " + address;
        return -1;
    }
    std::string host = address.substr(0, colon);
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
    // The brackets are cut off before parsing, 5 characters to the 3 of "::1". Only numeric
    // addresses pass inet_pton, so a name such as "localhost" is refused.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
        ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(uint16_t(port));
        size = sizeof v6;
    } else if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(uint16_t(port));
        size = sizeof v4;
    } else {
        *error = "not an address: " + host;
        return -1;
    }
    const int descriptor = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        *error = systemError("cannot make a socket for " + address);
        return -1;
    }
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (storage.ss_family == AF_INET6)
        ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(descriptor, reinterpret_cast<const sockaddr *>(&storage), size) != 0) {
        *error = systemError("cannot bind " + address);
        ::close(descriptor);
        return -1;
    }
    return listening(descriptor, error, address);
}

int listenLocal(const std::string &path, std::string *error)
{
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // Equal length is refused too, leaving room for the terminating zero; an empty path would give
    // a name starting with a zero byte, which Linux does not treat as a file.
    if (path.empty() || path.size() >= sizeof local.sun_path) {
        *error = "not a usable socket path: " + path;
        return -1;
    }
    std::memcpy(local.sun_path, path.c_str(), path.size());
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        *error = systemError("cannot make a socket for " + path);
        return -1;
    }
    // A socket file outlives its process and would make bind fail. lstat does not follow a
    // symbolic link, and anything but a socket is left in place, so bind then reports it.
    struct stat old{};
    if (::lstat(path.c_str(), &old) == 0 && S_ISSOCK(old.st_mode))
        ::unlink(path.c_str());
    // chmod follows bind because the umask limits the mode bind gives; connecting needs write
    // permission, and the services run as different users.
    if (::bind(descriptor, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        ::chmod(path.c_str(), 0666) != 0) {
        *error = systemError("cannot bind " + path);
        ::close(descriptor);
        return -1;
    }
    return listening(descriptor, error, path);
}

} // namespace tolvane::dispatch
