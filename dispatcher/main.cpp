// tolvane-dispatch: holds the machine's signing port for every user at once. Each connection to
// it is handed, unread, to the signing service its own user registered; TLS stays between the
// page and that service. Its sockets come from systemd; listeners of its own are for tests:
//   tolvane-dispatch [--listen HOST:PORT]... [--register PATH]

#include <csignal>
#include <cstring>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "dispatcher.h"
#include "listeners.h"
#include "records.h"

using namespace tolvane::dispatch;

namespace {

// Every descriptor handed and not yet taken counts against this process's open-file limit.
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int usage()
{
    record("usage: tolvane-dispatch [--listen HOST:PORT]... [--register PATH] (the sockets come from systemd "
           "when none is named)");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    Listeners listeners;
    std::string error;
    if (!socketsFromSystemd(&listeners, &error)) {
        record("%s", error.c_str());
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc || (option != "--listen" && option != "--register"))
            return usage();
        const std::string value = argv[++i];
        const int descriptor = option == "--listen" ? listenTcp(value, &error) : listenLocal(value, &error);
        if (descriptor < 0) {
            record("%s", error.c_str());
            return 1;
        }
        (option == "--listen" ? listeners.tcp : listeners.registration).push_back(descriptor);
    }
    if (listeners.tcp.empty() || listeners.registration.empty()) {
        record("needs at least one TCP socket and one registration socket");
        return usage();
    }
    record("handing connections on %zu sockets to the services registered on %zu", listeners.tcp.size(),
           listeners.registration.size());
    Dispatcher dispatcher(listeners);
    return dispatcher.run();
}
