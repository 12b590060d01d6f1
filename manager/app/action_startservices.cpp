/*
 * Starts the services on a worker thread, reporting only the first call's outcome, and limits
 * restarts by a sliding window of granted times.
 */
#include "action_startservices.h"

#include "tolvane-manager.h"

Action_StartServices::Action_StartServices(TolvaneManager *manager)
    : QThread(manager), manager(manager)
{
}

void Action_StartServices::run()
{
    const bool portFree = manager->startJSONPService();
    manager->startAutoUpdateService();
    emit finished(portFree ? 0 : 1);
}

ServiceRestartBudget::ServiceRestartBudget(int restarts, std::chrono::milliseconds window)
    : restarts(restarts), window(window)
{
}

bool ServiceRestartBudget::admits(Clock::time_point at)
{
    // A grant exactly one window old is dropped: with 2 restarts per 60 s, grants at 0 s and 10 s
    // refuse 59 s but admit 60 s.
    while (!granted.empty() && at - granted.front() >= window)
        granted.pop_front();
    if (int(granted.size()) >= restarts)
        return false;
    granted.push_back(at);
    return true;
}
