#pragma once

#include <chrono>
#include <deque>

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
