// Stands in for the signing service: fills its standard output and error far beyond a pipe's
// buffer, then writes its pid into $TOLVANE_STANDIN_PID_FILE and waits to be ended.
// With $TOLVANE_STANDIN_IGNORE_TERM set it ignores SIGTERM. With $TOLVANE_STANDIN_PORT set it
// listens on that port of 127.0.0.1 first, after $TOLVANE_STANDIN_LISTEN_DELAY_MS (the real
// service's trust tools run before it binds), and ends as the service does when another
// program holds the port. With $TOLVANE_STANDIN_END_SIGNAL or $TOLVANE_STANDIN_EXIT_CODE set it
// ends at once after writing its pid: by that signal (without a core file) or with that status.
// With $TOLVANE_STANDIN_EARLIER_PID set it first writes into "<pid file>.earlier" whether that
// process still existed when this one started ("alive" or "gone"): a started service's own view of
// the order, which no polling of the test can race.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "velk-local-service.h"

namespace {

void listenOrEnd(int port)
{
    if (const char *delay = std::getenv("TOLVANE_STANDIN_LISTEN_DELAY_MS"))
        ::usleep(useconds_t(std::atoi(delay)) * 1000);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0)
        std::exit(EXIT_FAILURE);
    // As a server does: connections of an earlier listener that linger do not hold the port,
    // another listener does.
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0)
        std::exit(errno == EADDRINUSE ? velk::localservice::SERVICE_EXIT_PORT_IN_USE : EXIT_FAILURE);
    // The listener stays open until the process ends.
}

} // namespace

int main()
{
    if (std::getenv("TOLVANE_STANDIN_IGNORE_TERM"))
        std::signal(SIGTERM, SIG_IGN);
    if (const char *port = std::getenv("TOLVANE_STANDIN_PORT"))
        listenOrEnd(std::atoi(port));
    const std::string line(1023, 'x');
    for (int i = 0; i < 1024; ++i) {
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (const char *pidFile = std::getenv("TOLVANE_STANDIN_PID_FILE")) {
        if (const char *earlier = std::getenv("TOLVANE_STANDIN_EARLIER_PID")) {
            const bool alive = ::kill(pid_t(std::atoi(earlier)), 0) == 0 || errno == EPERM;
            if (FILE *file = std::fopen((std::string(pidFile) + ".earlier").c_str(), "w")) {
                std::fputs(alive ? "alive\n" : "gone\n", file);
                std::fclose(file);
            }
        }
        const std::string temporary = std::string(pidFile) + ".tmp";
        if (FILE *file = std::fopen(temporary.c_str(), "w")) {
            std::fprintf(file, "%d\n", int(::getpid()));
            std::fclose(file);
            std::rename(temporary.c_str(), pidFile);
        }
    }
    if (const char *signal = std::getenv("TOLVANE_STANDIN_END_SIGNAL")) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::signal(std::atoi(signal), SIG_DFL);
        std::raise(std::atoi(signal));
    }
    if (const char *status = std::getenv("TOLVANE_STANDIN_EXIT_CODE"))
        return std::atoi(status);
    for (;;)
        ::pause();
}
