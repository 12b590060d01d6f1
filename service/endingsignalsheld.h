#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <signal.h>

// SIGTERM (the tray manager's), SIGINT and SIGHUP blocked for the holder's lifetime and
// delivered when it ends, or after HOLD_BOUND at the latest: a watchdog thread then takes them
// (their default action ends the process), so that a settings write that does not end (a lock
// another process keeps) cannot keep the service from being ended. Effective for the process
// while the service has no other thread, as during its start. When the watchdog cannot be
// started the signals are let through again before the error goes on.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld &) = delete;
    EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;

private:
    static constexpr std::chrono::seconds HOLD_BOUND{3};

    void watch();

    sigset_t ending;
    sigset_t previous;
    std::mutex mutex;
    std::condition_variable ended;
    bool over = false;
    std::thread watchdog;
};
