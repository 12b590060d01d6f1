// Runs a command and checks, once it has ended, the peak resident memory of the largest process
// it ran (getrusage of the children) against a bound in MiB, and reports it under a name:
//   peak-memory NAME BOUND_MIB COMMAND [ARGUMENT...]
// It fails when the command failed or its peak passed the bound, and prints the peak either way.
// Measured from outside, nothing runs beside the fuzz target: libFuzzer's own memory watch
// (-rss_limit_mb) is a thread that maps its blocks among the target's whenever the machine lets it
// run, and so changed which inputs were tried.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile pid_t child = 0;

// A stop asked of this process (ctest's time limit, an interrupt) is passed on to the command.
void passOn(int signal)
{
    if (child > 0)
        ::kill(child, signal);
}

} // namespace

int main(int argc, char **argv)
{
    char *end = nullptr;
    const long long boundMiB = argc > 3 ? std::strtoll(argv[2], &end, 10) : 0;
    if (argc < 4 || *end != '\0' || boundMiB <= 0) {
        std::fprintf(stderr, "usage: peak-memory NAME BOUND_MIB COMMAND [ARGUMENT...]\n");
        return 2;
    }
    struct sigaction action = {};
    action.sa_handler = passOn;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);

    const pid_t started = ::fork();
    if (started < 0) {
        std::perror("fork");
        return 2;
    }
    if (started == 0) {
        ::execvp(argv[3], argv + 3);
        std::fprintf(stderr, "peak-memory: %s: %s\n", argv[3], std::strerror(errno));
        ::_exit(127);
    }
    child = started;
    int status = 0;
    while (::waitpid(started, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return 2;
        }
    }
    struct rusage usage = {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const long long peakMiB = (usage.ru_maxrss + 1023) / 1024;   // ru_maxrss is in KiB
    std::fprintf(stderr, "%s: peak resident memory %lld MiB (bound %lld MiB)\n", argv[1], peakMiB, boundMiB);
    if (peakMiB > boundMiB) {
        std::fprintf(stderr, "==== the peak resident memory passed its bound\n");
        return 1;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
