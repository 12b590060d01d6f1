#pragma once

#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

// Which user owns a TCP socket of this machine, asked of the kernel (sock_diag) for one exact
// socket at a time: the service serves only its own user, and names the user holding its port.
namespace velk::platform {

// The owner of the open TCP socket whose local end is `local` and whose remote end is `remote`
// (IPv4, or IPv6 with IPv4-mapped addresses listed either way). One netlink request. None when no
// such socket exists or it no longer belongs to a process (closed, waiting out its end).
std::optional<uid_t> tcpSocketOwner(const sockaddr_storage &local, const sockaddr_storage &remote);

// The user of the program at the other end of the accepted TCP connection `descriptor`: the owner
// of the socket whose local end is this connection's peer and whose remote end is this
// connection's own address. None when that socket cannot be found.
std::optional<uid_t> connectionOwner(int descriptor);

// Whether the program at the other end of the accepted TCP connection `descriptor` runs as this
// process's user: its socket is the one whose local end is this connection's peer and whose
// remote end is this connection's own address. False when that socket cannot be found.
bool connectionIsOwnUsers(int descriptor, uid_t *otherUid = nullptr);

// The user whose program listens on TCP host:port (an IPv4 or IPv6 address).
struct PortHolder {
    uid_t uid = 0;
    std::string userName; // the passwd name, else the number
    bool runsTolvane = false; // that user runs a process named as the signing service
};
std::optional<PortHolder> tcpListenerHolder(const char *host, int port);

// "HOST:PORT is held by Tolvane or another program of user NAME" (or "by a program of user NAME");
// an IPv6 host in brackets.
std::string portHeldByOtherUserText(const PortHolder &holder, const char *host, int port);

} // namespace velk::platform
