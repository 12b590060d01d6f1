#include "velk-platform-socket-owner.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace velk::platform {

namespace {

// A kernel that does not answer within this is taken as "owner unknown".
constexpr int ReplyTimeoutSeconds = 2;
constexpr int ListenState = 10; // TCP_LISTEN as sock_diag numbers it
// What the kernel names the signing service's processes: its program name cut to 15 characters.
constexpr const char *ServiceProcessName = "tolvane-service";

// One end of a socket in the form the kernel's socket identity uses: an IPv4 address as the
// first word, or the 16 bytes of an IPv6 address; IPv4-mapped IPv6 addresses become IPv4.
struct End {
    int family = AF_UNSPEC;
    __be32 address[4] = {};
    __be16 port = 0;
};

End endOf(const sockaddr_storage &storage)
{
    End end;
    if (storage.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(storage);
        end.family = AF_INET;
        end.address[0] = v4.sin_addr.s_addr;
        end.port = v4.sin_port;
    } else if (storage.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(storage);
        end.port = v6.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            end.family = AF_INET;
            std::memcpy(&end.address[0], &v6.sin6_addr.s6_addr[12], 4);
        } else {
            end.family = AF_INET6;
            std::memcpy(end.address, &v6.sin6_addr, 16);
        }
    }
    return end;
}

// The same end as the kernel lists it for a socket of `family` (an IPv6 socket lists an IPv4
// peer as IPv4-mapped).
End listedEnd(int family, const __be32 address[4], __be16 port)
{
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = address[0];
        v4.sin_port = port;
    } else {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, address, 16);
        v6.sin6_port = port;
    }
    return endOf(storage);
}

bool sameEnd(const End &a, const End &b)
{
    const size_t size = a.family == AF_INET ? 4 : 16;
    return a.family == b.family && a.port == b.port && std::memcmp(a.address, b.address, size) == 0;
}

struct Listed {
    uid_t uid;
    unsigned inode;
    int state;
    End local;
    End remote;
};

// The netlink socket of the process's lookups, opened at the first and kept: a lookup per
// accepted connection then costs one request and one reply, not a socket of its own. One lookup
// at a time; each carries a number of its own, so that the late reply of a lookup given up is
// never taken for a later one's.
class DiagLink {
public:
    DiagLink() = default;
    DiagLink(const DiagLink &) = delete;
    DiagLink &operator=(const DiagLink &) = delete;

    std::optional<Listed> lookUp(const End &local, const End &remote)
    {
        const std::lock_guard<std::mutex> guard(lock_);
        // A socket that failed is opened again, once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (link_ < 0 && !open())
                return std::nullopt;
            bool failed = false;
            std::optional<Listed> found = ask(local, remote, &failed);
            if (!failed)
                return found;
            ::close(link_);
            link_ = -1;
        }
        return std::nullopt;
    }

private:
    bool open()
    {
        link_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (link_ < 0)
            return false;
        const timeval timeout{ReplyTimeoutSeconds, 0};
        ::setsockopt(link_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return true;
    }

    // The kernel's answer; *failed when the socket itself failed (no answer, a send refused).
    std::optional<Listed> ask(const End &local, const End &remote, bool *failed)
    {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        const std::uint32_t number = ++sequence_;
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST;
        message.header.nlmsg_seq = number;
        message.request.sdiag_family = uint8_t(local.family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = ~0U;
        message.request.id.idiag_sport = local.port;
        message.request.id.idiag_dport = remote.port;
        std::memcpy(message.request.id.idiag_src, local.address, sizeof local.address);
        std::memcpy(message.request.id.idiag_dst, remote.address, sizeof remote.address);
        message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(link_, &message, sizeof message, 0, reinterpret_cast<const sockaddr *>(&kernel),
                     sizeof kernel) != ssize_t(sizeof message)) {
            *failed = true;
            return std::nullopt;
        }
        // Room for one socket's record and its attributes; a longer reply is cut, and its head kept.
        alignas(nlmsghdr) char reply[8192];
        for (;;) {
            const ssize_t size = ::recv(link_, reply, sizeof reply, 0);
            if (size < 0 && errno == EINTR)
                continue;
            const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
            if (size <= 0 || !NLMSG_OK(header, size_t(size))) {
                *failed = size < 0; // no answer within the time: the socket is not trusted again
                return std::nullopt;
            }
            if (header->nlmsg_seq != number)
                continue; // an earlier lookup's late reply
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt; // not found (NLMSG_ERROR)
            const auto *record = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            return Listed{record->idiag_uid, record->idiag_inode, record->idiag_state,
                          listedEnd(record->idiag_family, record->id.idiag_src, record->id.idiag_sport),
                          listedEnd(record->idiag_family, record->id.idiag_dst, record->id.idiag_dport)};
        }
    }

    std::mutex lock_;
    int link_ = -1;
    std::uint32_t sequence_ = 0;
};

// Asks the kernel for the one TCP socket with these ends (no dump of the machine's sockets).
std::optional<Listed> lookUp(const End &local, const End &remote)
{
    if (local.family == AF_UNSPEC || local.family != remote.family)
        return std::nullopt;
    // Never destroyed: a lookup may still run on another thread while the process ends.
    static DiagLink &link = *new DiagLink;
    return link.lookUp(local, remote);
}

bool userRunsService(uid_t uid)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    for (const dirent *entry = ::readdir(proc); entry && !found; entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        std::ifstream comm(folder + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != ServiceProcessName)
            continue;
        std::ifstream status(folder + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, 4, "Uid:") == 0) {
                found = std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
                break;
            }
        }
    }
    ::closedir(proc);
    return found;
}

std::string userName(uid_t uid)
{
    passwd entry{};
    passwd *result = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &result) == 0 && result)
        return result->pw_name;
    return std::to_string(uid);
}

} // namespace

std::optional<uid_t> tcpSocketOwner(const sockaddr_storage &local, const sockaddr_storage &remote)
{
    const End localEnd = endOf(local);
    const End remoteEnd = endOf(remote);
    const std::optional<Listed> listed = lookUp(localEnd, remoteEnd);
    // The kernel falls back to a listener on the local port when no connection matches; only the
    // connection itself, still a process's (it has an inode), names its owner.
    if (!listed || listed->inode == 0 || !sameEnd(listed->local, localEnd) || !sameEnd(listed->remote, remoteEnd))
        return std::nullopt;
    return listed->uid;
}

std::optional<uid_t> connectionOwner(int descriptor)
{
    sockaddr_storage own{};
    sockaddr_storage peer{};
    socklen_t ownSize = sizeof own;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr *>(&own), &ownSize) != 0 ||
        ::getpeername(descriptor, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
        return std::nullopt;
    // The client's socket: the same pair as ours, reversed.
    return tcpSocketOwner(peer, own);
}

bool connectionIsOwnUsers(int descriptor, uid_t *otherUid)
{
    const std::optional<uid_t> owner = connectionOwner(descriptor);
    if (owner && otherUid)
        *otherUid = *owner;
    return owner && *owner == ::getuid();
}

std::optional<PortHolder> tcpListenerHolder(const char *host, int port)
{
    sockaddr_storage local{};
    sockaddr_storage nowhere{};
    auto &v4 = reinterpret_cast<sockaddr_in &>(local);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(local);
    if (::inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(uint16_t(port));
    } else if (::inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(uint16_t(port));
    } else {
        return std::nullopt;
    }
    nowhere.ss_family = local.ss_family;
    const std::optional<Listed> listed = lookUp(endOf(local), endOf(nowhere));
    if (!listed || listed->state != ListenState)
        return std::nullopt;
    return PortHolder{listed->uid, userName(listed->uid), userRunsService(listed->uid)};
}

std::string portHeldByOtherUserText(const PortHolder &holder, const char *host, int port)
{
    const std::string address = std::strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host);
    return address + ":" + std::to_string(port) + " is held by " +
           (holder.runsTolvane ? "Tolvane or another program" : "a program") + " of user " + holder.userName;
}

} // namespace velk::platform
