#include "sessionboundprocess.h"

#include <csignal>
#include <cstdlib>

#include <sys/prctl.h>
#include <unistd.h>

SessionBoundProcess::SessionBoundProcess() : manager(::getpid()) {}

void SessionBoundProcess::setupChildProcess()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The manager ended before the request was made: nobody would send the signal.
    if (::getppid() != manager)
        ::_exit(EXIT_FAILURE);
}

QList<QProcess *> &runningServiceProcesses()
{
    static auto *processes = new QList<QProcess *>();
    return *processes;
}
