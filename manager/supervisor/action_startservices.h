#pragma once

#include <QThread>

#include <memory>

class ServiceSupervisor;

// The thread-safe part of the service's start, off the GUI thread: it ends the old copies, probes
// the port, looks for the program and resolves the local host name. `probed` tells that
// testJSONPServiceStatus's code stands in `result()`; the supervisor, on its own thread, then starts
// the service or warns. The signal carries no value: the toolkit's queued arguments would be written
// in this thread and read in the supervisor's out of the thread checks' sight.
class Action_StartServices : public QThread {
    Q_OBJECT
public:
    explicit Action_StartServices(ServiceSupervisor *supervisor);
    ~Action_StartServices() override;

    // The code, shared with the supervisor's slot: read there after takeOver(result().get()).
    std::shared_ptr<int> result() const { return result_; }

signals:
    void probed();

protected:
    void run() override;

private:
    ServiceSupervisor *supervisor;
    const std::shared_ptr<int> result_ = std::make_shared<int>(0);
};
