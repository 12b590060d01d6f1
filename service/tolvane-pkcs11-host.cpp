// tolvane-pkcs11-host: one token maker's PKCS#11 module in a process of its own, started by the
// service (one per module file) with its end of a socketpair as a descriptor number.
//   tolvane-pkcs11-host <descriptor> <module path> <library name>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <QCoreApplication>
#include <QString>

#include "velk-logging.h"
#include "velk-module-host-serve.h"

int main(int argc, char **argv)
{
    if (argc != 4)
        return EXIT_FAILURE;
    char *end = nullptr;
    const long fd = std::strtol(argv[1], &end, 10);
    if (!end || *end || fd < 3)
        return EXIT_FAILURE;
    // First thing: the programs a module starts do not inherit the channel (one that only forks
    // keeps it; the service watches this process itself, not the channel only).
    ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    // Nothing outlives the service: a host stuck in its module goes with it. The signal comes when
    // the thread that started the host ends: the service starts its hosts on its command
    // worker, which lives as long as the service.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        return EXIT_FAILURE;
    ::signal(SIGPIPE, SIG_IGN);
    // The PIN crosses this process: another process of the same user may not read its memory
    // (execve made it dumpable again). No core file is written; a debugger needs root.
    ::prctl(PR_SET_DUMPABLE, 0);
    QCoreApplication application(argc, argv);
    velk::logging::configure("tolvane-pkcs11-host.log");
    return velk::kxsigner::modulehost::serveModule(int(fd), QString::fromUtf8(argv[2]), argv[3]);
}
