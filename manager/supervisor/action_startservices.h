#pragma once

#include <QThread>

class ServiceSupervisor;

// The thread-safe part of the service's start, off the GUI thread: it ends the old copies, probes
// the port, looks for the program and resolves the local host name. `finished` carries
// testJSONPServiceStatus's code; the supervisor, on its own thread, then starts the service or warns.
class Action_StartServices : public QThread {
    Q_OBJECT
public:
    explicit Action_StartServices(ServiceSupervisor *supervisor);
    ~Action_StartServices() override;

signals:
    void finished(int result);

protected:
    void run() override;

private:
    ServiceSupervisor *supervisor;
};
