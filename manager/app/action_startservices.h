#pragma once

#include <QThread>

#include <chrono>
#include <deque>

class TolvaneManager;

// Starts the signing service off the GUI thread. `finished` carries 0 when the start went
// ahead with the service's port free, 1 when another program held the port at the start.
class Action_StartServices : public QThread {
    Q_OBJECT
public:
    explicit Action_StartServices(TolvaneManager *manager);

signals:
    void finished(int result);

protected:
    void run() override;

private:
    TolvaneManager *manager;
};

// How often a service that ended on its own may be started again: at most `restarts` times
// within any `window`, so a service that keeps failing is left stopped instead of looping.
class ServiceRestartBudget {
public:
    using Clock = std::chrono::steady_clock;

    ServiceRestartBudget(int restarts, std::chrono::milliseconds window);

    // Whether a restart at `at` is allowed; if so, it counts from then on.
    bool admits(Clock::time_point at);

private:
    int restarts;
    std::chrono::milliseconds window;
    std::deque<Clock::time_point> granted;
};
