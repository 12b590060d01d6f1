#pragma once

#include <string>
#include <vector>

// The dispatcher's listening sockets: the TCP ones pages connect to, and the local one services
// register on.
namespace tolvane::dispatch {

struct Listeners {
    std::vector<int> tcp;
    std::vector<int> registration;
};

// The sockets systemd passed (LISTEN_FDS from descriptor 3 on, for this process as LISTEN_PID
// names it), each sorted by its kind; the variables are removed so that no child takes them.
// Empty when none were passed for this process. A passed socket of another kind is an error.
bool socketsFromSystemd(Listeners *listeners, std::string *error);

// A listener of our own on "HOST:PORT" ("[::1]:PORT" for IPv6, v6-only), or on a local socket
// path (mode 0666, an old socket at the path replaced). -1 and *error on failure.
int listenTcp(const std::string &address, std::string *error);
int listenLocal(const std::string &path, std::string *error);

} // namespace tolvane::dispatch
