/*
 * Limits restarts with a queue of grant times, oldest first.
 */
#include "servicerestartbudget.h"

ServiceRestartBudget::ServiceRestartBudget(int restarts, std::chrono::milliseconds window)
    : restarts(restarts), window(window)
{
}

bool ServiceRestartBudget::admits(Clock::time_point at)
{
    // A grant exactly one window old no longer counts.
    while (!granted.empty() && at - granted.front() >= window)
        granted.pop_front();
    if (int(granted.size()) >= restarts)
        return false;
    granted.push_back(at);
    return true;
}
