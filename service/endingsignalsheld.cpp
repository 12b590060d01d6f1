#include "endingsignalsheld.h"

#include <cerrno>
#include <system_error>

#include <pthread.h>

#include <QtGlobal>

EndingSignalsHeld::EndingSignalsHeld()
{
    sigemptyset(&ending);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, signal);
    pthread_sigmask(SIG_BLOCK, &ending, &previous);
    // Made with the signals blocked, as this thread has them. Without it nothing would bound
    // the hold: the signals are let through again before the error goes on.
    try {
#ifdef TOLVANE_TEST_SEAMS
        // A test has the start fail as it does when the process cannot make another thread.
        if (qEnvironmentVariableIsSet("TOLVANE_TEST_FAIL_WATCHDOG_START"))
            throw std::system_error(EAGAIN, std::generic_category(), "thread start failed (test)");
#endif
        watchdog = std::thread([this] { watch(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
}

EndingSignalsHeld::~EndingSignalsHeld()
{
    {
        const std::lock_guard<std::mutex> guard(mutex);
        over = true;
    }
    ended.notify_one();
    watchdog.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void EndingSignalsHeld::watch()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (ended.wait_for(lock, HOLD_BOUND, [this] { return over; }))
        return;
    // Held long enough: one pending or sent from now on is delivered to this thread.
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    ended.wait(lock, [this] { return over; });
}
