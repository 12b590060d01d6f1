#pragma once

#include <QList>
#include <QProcess>

#include <sys/types.h>

// The service the manager starts ends with the manager, however that ends (a signal, the loss of
// its display at the session's end): left running, it would hold the one port every user's
// pages reach. The kernel sends it SIGTERM when the manager's main thread, which starts it, ends.
class SessionBoundProcess : public QProcess {
public:
    SessionBoundProcess();

protected:
    void setupChildProcess() override;

private:
    const pid_t manager;
};

// The service processes not yet seen ending, never destroyed while they run: the destructor
// would kill the service, which the manager ends by name on its way out.
QList<QProcess *> &runningServiceProcesses();
